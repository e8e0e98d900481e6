// Hostile requests against the real control API, in-process: each gets the
// status it must, quickly, and changes nothing in the plant.
#include "api_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace marvok::test::http {
namespace {

using namespace std::chrono_literals;

// Sends malformed, oversized, cross-site and token-less HTTP requests to an in-process control API
// and checks each answer's status, text, size, speed and security headers. The helpers build raw
// request text. ask fills in Host, the bearer token and Content-Length unless the caller supplies
// them, while chunked, declared and nested build bodies whose size or shape alone must be refused.
// Each row of hostile_with_token pairs one byte string with its expected status, and the main test
// runs every row against a fresh Api, comparing api.state() before and after. Two other tests
// cover requests that must still succeed: the bearer scheme in any letter case, and the console's
// own fetch headers.
std::string nested(std::size_t depth, const std::string& bottom)
{
    // nested(3, "x") gives "[[[x]]]", so a depth of 200000 yields a 400001-byte body that is
    // nothing but brackets around one value.
    return std::string(depth, '[') + bottom + std::string(depth, ']');
}

// A request as a browser or a script would send it, with the token.
std::string ask(const std::string& method, const std::string& target, const std::string& headers = "",
                const std::string& body = "")
{
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    // A Host header from the caller replaces the default entirely, so rows with a bad Host or two
    // Host lines send exactly those lines.
    if (headers.find("Host:") == std::string::npos)
        text += "Host: localhost\r\n";
    // The token is left out when the caller sends its own Authorization or puts token= in the
    // target, so rows with a wrong, empty or "none" credential are not overridden by the valid
    // one.
    if (headers.find("Authorization:") == std::string::npos && target.find("token=") == std::string::npos)
        text += std::string("Authorization: Bearer ") + token + "\r\n";
    // Caller headers are appended as given, so each must already end in CRLF.
    text += headers;
    // PUT, PATCH and POST always get a Content-Length, even "Content-Length: 0" for an empty body,
    // so the server never waits on an undeclared body. A bodiless GET gets none, which keeps a
    // caller's "Content-Length: abc" as the only one.
    if (!body.empty() || method == "PUT" || method == "PATCH" || method == "POST")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

std::string chunked_head()
{
    // No Content-Length is sent, so the chunk lines appended after this head are the entire body.
    return "PATCH /api/instruments/127.0.1.1 HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
           std::string(token) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// A chunked request whose chunks carry `count` extensions of `size` bytes.
std::string chunked(std::size_t count, std::size_t size)
{
    std::string text = chunked_head();
    // Every chunk declares size 1 and carries one data byte, so nearly all the bytes are
    // extension. With size 10000 each chunk takes 10009 bytes, and 150 chunks come to 1501350
    // bytes, over the 1048576-byte limit.
    const std::string extension = ";x=" + std::string(size, 'e');
    for (std::size_t i = 0; i < count; ++i)
        text += "1" + extension + "\r\n" + (i == 0 ? "{" : " ") + "\r\n";
    // The last data chunk closes the brace, then the zero-size chunk and empty trailer end the
    // body. With count 3 the decoded body is "{  }", valid JSON, so only the extension bytes can
    // cause the 413.
    return text + "1\r\n}\r\n0\r\n\r\n";
}

// A request whose header announces `length` bytes of body, none sent.
std::string declared(const std::string& method, const std::string& target, std::size_t length)
{
    // No body bytes ever follow. A 413 inside the main test's one-second bound is therefore
    // possible only if the server rejects the request from the announced length alone, e.g.
    // 1048577 against a 1 MiB limit.
    return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// One attempt: raw bytes sent as they are, the status expected, and a substring that must appear
// anywhere in the answer, head or body.
struct Hostile {
    const char* what;  // what the case proves
    std::string bytes;
    int status;
    // Left empty, find("") returns 0, so rows without an expected text pass that check on any
    // answer.
    std::string answer_has = "";  // in the answer, when given
};

// Each row is one attempt; the API is started afresh with a token in force.
const Hostile hostile_with_token[] = {
    {"a body nested 200,000 deep is refused at once, with a short path",
     ask("PUT", "/api/instruments/127.0.1.1/script", "", nested(200000, "x")), 400, "nested deeper than 64"},
    {"the same in a settings body",
     ask("PATCH", "/api/instruments/127.0.1.1", "", "{\"fpm\":" + nested(200000, "1") + "}"), 400,
     "nested deeper than 64"},
    {"a number beyond a double in a script names its key",
     ask("PUT", "/api/instruments/127.0.1.1/script", "", R"([{"step":"late","ms":1e400}])"), 400, R"("key":"ms")"},
    {"a number beyond a double in holding registers names its key",
     ask("PUT", "/api/instruments/127.0.1.1/holding", "", R"({"first":0,"values":[1e400]})"), 400,
     "values[0]: number 1e400"},
    {"a key twice in a holding body: one value would be lost",
     ask("PUT", "/api/instruments/127.0.1.1/holding", "", R"({"first":0,"first":5,"values":[7]})"), 400,
     "is given twice"},
    {"a key twice in a script step",
     ask("PUT", "/api/instruments/127.0.1.1/script", "", R"([{"step":"late","ms":5,"ms":6}])"), 400,
     "is given twice"},
    {"a key twice in settings", ask("PATCH", "/api/instruments/127.0.1.1", "", R"({"fpm":1,"fpm":2})"), 400,
     "is given twice"},
    {"one chunk extension of 512 KiB, under the body limit, is not buffered", chunked(1, 512 << 10), 413},
    {"many chunk extensions together over the body limit", chunked(150, 10000), 413},
    {"a body over 1 MiB is refused by its Content-Length before it is read",
     declared("PATCH", "/api/instruments/127.0.1.1", (1 << 20) + 1), 413, "over 1048576 bytes"},
    {"a plant file may be larger, but not without end",
     declared("PATCH", "/api/plant", (16 << 20) + 1), 413, "over 16777216 bytes"},
    {"the larger limit is the plant file's alone: not another method on its path",
     declared("PUT", "/api/plant", (1 << 20) + 1), 413, "over 1048576 bytes"},
    {"a plant file's chunked body is held to its limit too",
     "PATCH /api/plant HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + std::string(token) +
         "\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n",
     413, "over 16777216 bytes"},
    {"a Content-Length that is not a number gets 400 before the close",
     ask("GET", "/api/plant", "Content-Length: abc\r\n"), 400, "malformed request"},
    {"a request line that is not HTTP gets 400", "GARBAGE\r\n\r\n", 400, "malformed request"},
    {"a chunk size that is not hex gets 400",
     chunked_head() + "zz\r\n{}\r\n0\r\n\r\n", 400,
     "malformed request"},
    {"another local port's page cannot hold the event stream in a frame",
     ask("GET", "/api/events", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Dest: iframe\r\n"), 403},
    {"nor fetch it from another site", ask("GET", "/api/events", "Sec-Fetch-Site: cross-site\r\n"), 403},
    {"nor read an instrument from another site, Origin alone saying so",
     ask("GET", "/api/instruments/127.0.1.1", "Origin: http://evil.example\r\n"), 403},
    {"the console itself cannot be framed, even by our own page",
     ask("GET", "/", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Dest: iframe\r\n"), 403},
    {"a change from another local port's page",
     ask("PATCH", "/api/instruments/127.0.1.1", "Sec-Fetch-Site: same-site\r\n", R"({"fpm":1})"), 403},
    {"an empty filter does not mean every instrument",
     ask("PATCH", "/api/instruments?filter=", "", R"({"fpm":1})"), 400, R"("key":"filter")"},
    {"nor in a listing", ask("GET", "/api/instruments?filter="), 400, R"("key":"filter")"},
    {"bytes that are not UTF-8 in a filter are quoted back", ask("GET", "/api/instruments?filter=%FF"), 400,
     R"(\\xFF)"},
    {"in an address", ask("GET", "/api/instruments/%FF%FEx"), 404, R"(\\xFF\\xFEx)"},
    {"in a fault value", ask("PATCH", "/api/instruments/127.0.1.1", "", "{\"fault\":\"\xff\xfe\"}"), 400,
     R"(\\xFF)"},
    {"a truncated sequence and a surrogate", ask("GET", "/api/instruments/%E2%82%ED%A0%80"), 404,
     R"(\\xE2\\x82\\xED\\xA0\\x80)"},
    {"valid UTF-8 is quoted as it is", ask("GET", "/api/instruments/%C3%A9"), 404, "\xc3\xa9"},
    {"HEAD is not served, and says what is (with no body)", ask("HEAD", "/api/plant", "Connection: close\r\n"), 405,
     "Allow: GET, PATCH\r\n"},
    {"OPTIONS neither", ask("OPTIONS", "/api/instruments/127.0.1.1"), 405, "Allow: GET, PATCH\r\n"},
    {"a Host port that is not a number", ask("GET", "/api/plant", "Host: localhost:abc\r\n"), 400, "malformed"},
    {"a Host with another behind an @", ask("GET", "/api/plant", "Host: 127.0.0.1:80@evil.example\r\n"), 400,
     "malformed"},
    {"two Host headers", ask("GET", "/api/plant", "Host: localhost\r\nHost: evil.example\r\n"), 400,
     "more than once"},
    {"a wrong token in a lower-case scheme", ask("GET", "/api/plant", "Authorization: bearer nope\r\n"), 401},
    {"a scheme with nothing after it", ask("GET", "/api/plant", "Authorization: Bearer    \r\n"), 401},
    {"a browser without the token gets a page saying where it is printed",
     ask("GET", "/", "Authorization: none\r\nAccept: text/html,application/xhtml+xml,*/*;q=0.8\r\n"), 401,
     "console on http://ADDR:PORT/?token=TOKEN"},
    {"an API client without it keeps its JSON", ask("GET", "/api/plant", "Authorization: none\r\nAccept: */*\r\n"),
     401, R"({"error":"a token is required"})"},
};

// The scheme of Authorization is case-insensitive.
TEST(HttpHostile, TheBearerSchemeInAnyCase)
{
    sim::http::Options options;
    options.token = token;
    Api api(options);
    // Each spelling gets a new connection from a random loopback source, so one answer cannot
    // affect the next.
    for (const char* scheme : {"Bearer", "bearer", "BEARER", "bEaReR"}) {
        Socket client(random_loopback().text, api.address(), api.port());
        // Because the caller's Authorization header is present, ask adds no token of its own, and
        // this spelling is the only credential sent.
        ASSERT_TRUE(client.send(ask("GET", "/api/plant", "Authorization: " + std::string(scheme) + " " + token + "\r\n")));
        EXPECT_EQ(status_of(client.receive(5s).bytes), 200) << scheme;
    }
}

// The console's own requests, and the user's typed address, are served.
TEST(HttpHostile, TheConsolesOwnRequestsAreServed)
{
    sim::http::Options options;
    options.token = token;
    Api api(options);
    // These are the same-origin and "none" counterparts of table rows that get 403 for same-site,
    // cross-site or iframe fetches, so the refusals there cannot come from refusing every
    // Sec-Fetch header.
    for (const auto& [headers, target] : {
             std::pair{"Sec-Fetch-Site: none\r\nSec-Fetch-Dest: document\r\n", "/"},  // typed in
             std::pair{"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Dest: script\r\n", "/assets/console.js"},
             std::pair{"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Dest: empty\r\n", "/api/instruments"},
         }) {
        Socket client(random_loopback().text, api.address(), api.port());
        ASSERT_TRUE(client.send(ask("GET", target, headers)));
        const auto answer = client.receive(5s);
        EXPECT_EQ(status_of(answer.bytes), 200) << target;
    }
}

// A fresh Api for each row keeps any state one row leaves behind, such as a half-read body or an
// open connection, out of the next row.
TEST(HttpHostile, EachRequestGetsItsStatusAndChangesNothing)
{
    for (const auto& c : hostile_with_token) {
        sim::http::Options options;
        options.token = token;
        Api api(options);
        // The snapshot is taken before connecting and compared only once the answer is in, so any
        // change made while handling the request shows.
        const auto before = api.state();
        Socket client(random_loopback().text, api.address(), api.port());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(c.bytes)) << c.what;
        // receive waits up to five seconds, but the elapsed-time check below requires the whole
        // exchange to take under one.
        const auto answer = client.receive(5s);
        EXPECT_EQ(status_of(answer.bytes), c.status) << c.what << "\n" << answer.bytes.substr(0, 2000);
        EXPECT_NE(answer.bytes.find(c.answer_has), std::string::npos) << c.what << "\n" << answer.bytes.substr(0, 2000);
        // Some rows send over a megabyte. An answer under 4000 bytes shows the server quoted back
        // at most a short part of it.
        EXPECT_LT(answer.bytes.size(), 4000u) << c.what;  // nothing big echoed
        // The HEAD row also sends Connection: close, so the answer is complete when the connection
        // closes; any byte after the blank line would be a body.
        if (c.bytes.starts_with("HEAD ")) {  // an answer to HEAD is its header alone
            EXPECT_TRUE(answer.bytes.ends_with("\r\n\r\n")) << c.what;
        }
        // The start time is taken before sending, so the bound covers writing the large requests
        // as well as the server's refusal.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.what;
        EXPECT_EQ(api.state(), before) << c.what;
        // Whatever the answer, no page may frame it or learn our address from it.
        for (const char* header : {"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'",
                                   "Referrer-Policy: no-referrer"})
            EXPECT_NE(answer.bytes.find(header), std::string::npos) << c.what << ": " << header;
    }
}

}  // namespace
}  // namespace marvok::test::http
