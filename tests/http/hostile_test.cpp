// Hostile requests against the real control API, in-process: each gets the
// status it must, quickly, and changes nothing in the plant.
#include "api_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace marvok::test::http {
namespace {

using namespace std::chrono_literals;

std::string nested(std::size_t depth, const std::string& bottom)
{
    return std::string(depth, '[') + bottom + std::string(depth, ']');
}

struct Hostile {
    const char* what;  // what the case proves
    std::string method, target, headers, body;
    int status;
    std::string answer_has = "";  // in the answer, when given
};

// Each row is one attempt; the API is started afresh with a token in force.
const Hostile hostile_with_token[] = {
    {"a body nested 200,000 deep is refused at once, with a short path", "PUT", "/api/instruments/127.0.1.1/script",
     "", nested(200000, "x"), 400, "nested deeper than 64"},
    {"the same in a settings body", "PATCH", "/api/instruments/127.0.1.1", "",
     "{\"fpm\":" + nested(200000, "1") + "}", 400, "nested deeper than 64"},
    {"a number beyond a double in a script names its key", "PUT", "/api/instruments/127.0.1.1/script", "",
     R"([{"step":"late","ms":1e400}])", 400, R"("key":"ms")"},
    {"a number beyond a double in holding registers names its key", "PUT", "/api/instruments/127.0.1.1/holding", "",
     R"({"first":0,"values":[1e400]})", 400, "values[0]: number 1e400"},
    {"a key twice in a holding body: one value would be lost", "PUT", "/api/instruments/127.0.1.1/holding", "",
     R"({"first":0,"first":5,"values":[7]})", 400, "is given twice"},
    {"a key twice in a script step", "PUT", "/api/instruments/127.0.1.1/script", "",
     R"([{"step":"late","ms":5,"ms":6}])", 400, "is given twice"},
    {"a key twice in settings", "PATCH", "/api/instruments/127.0.1.1", "", R"({"fpm":1,"fpm":2})", 400,
     "is given twice"},
};

TEST(HttpHostile, EachRequestGetsItsStatusAndChangesNothing)
{
    for (const auto& c : hostile_with_token) {
        sim::http::Options options;
        options.token = token;
        Api api(options);
        const auto before = api.state();
        Socket client(random_loopback().text, api.address(), api.port());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(request(api, c.method, c.target, c.headers, c.body))) << c.what;
        const auto answer = client.receive(5s);
        EXPECT_EQ(status_of(answer.bytes), c.status) << c.what << "\n" << answer.bytes.substr(0, 2000);
        EXPECT_NE(answer.bytes.find(c.answer_has), std::string::npos) << c.what << "\n" << answer.bytes.substr(0, 2000);
        EXPECT_LT(answer.bytes.size(), 4000u) << c.what;  // nothing big echoed
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.what;
        EXPECT_EQ(api.state(), before) << c.what;
    }
}

}  // namespace
}  // namespace marvok::test::http
