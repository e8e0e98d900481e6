// Fuzzes the control API's request path without a socket: the input is the
// bytes of one request, read by the parser the sessions use (with their
// limits), admitted or refused by the one admission rule (a token in force),
// and answered by the router over a plant of three instruments. Every answer
// must be a well-formed HTTP response with a 2xx or 4xx status, never 5xx;
// a refused request must change nothing in the plant. libFuzzer's -timeout
// bounds the time of each input.
#include "sim/http/admission.h"
#include "sim/http/framing.h"
#include "sim/http/router.h"
#include "sim/http/views.h"
#include "sim/plant/addresses.h"
#include "sim/plant/plant.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace http = marvok::sim::http;
namespace bhttp = boost::beast::http;

constexpr const char* token = "fuzz-token-0123456789";

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "http_request_fuzz: %s\n", what);
        std::abort();
    }
}

struct World {
    marvok::sim::Plant plant{{{"127.0.1.1", {}}, {"127.0.1.2", {}}, {"127.0.2.1", {}}}, 1, [] { return 0.0; }};
    http::Served served{plant, [] { return http::ConnectionTotals{}; }, {}};
    http::Admission admission{marvok::sim::parse_address("127.0.0.1"), 8502, token};
    // Small limits, so that inputs of libFuzzer's size reach them.
    http::Options options = [] {
        http::Options small;
        small.body_limit = 16 * 1024;
        small.header_limit = 4 * 1024;
        return small;
    }();

    // Everything a request could change.
    std::string state() const
    {
        std::string text;
        for (std::size_t i = 0; i < plant.size(); ++i) {
            auto shown = http::instrument_json(plant.view(i));
            shown.erase("counters");
            text += shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                    http::holding_json(plant.holding(i)).dump() + "\n";
        }
        return text;
    }
};

World& world()
{
    static World the;
    return the;
}

// The response as it goes on the wire, read back by a client's parser.
void well_formed(const http::Response& response)
{
    std::ostringstream wire;
    wire << response;
    const auto text = wire.str();
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(text), ec);
    if (!ec && !parser.is_done())
        parser.put_eof(ec);
    require(!ec && parser.is_done(), "an answer that a client cannot read");
    const auto status = parser.get().result_int();
    require(status >= 200 && status < 500, "an answer that is not 2xx, 3xx or 4xx");
    require(status < 300 || status >= 400, "a redirect");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& w = world();
    http::ChunkLimit chunks(w.options.body_limit);
    http::RequestParser parser;
    http::limit(parser, w.options, chunks);
    parser.eager(false);  // the header alone first, as the session reads it
    boost::system::error_code ec;
    std::size_t used = 0;
    // Feeds the parser until `more` says stop, it fails, or the input ends.
    const auto feed = [&](auto more) {
        while (!ec && more() && used < size) {
            const auto n = parser.put(boost::asio::buffer(data + used, size - used), ec);
            if (n == 0 && !ec)
                break;  // needs more than there is
            used += n;
        }
    };
    feed([&] { return !parser.is_header_done(); });
    if (ec) {
        if (const auto answer = http::read_failure(ec, w.options.body_limit, 11))
            well_formed(*answer);
        return 0;
    }
    if (!parser.is_header_done())
        return 0;  // the client has more to send
    // Refused, or held to its route's body limit, before the body is read.
    const auto& request = parser.get();
    const auto before = w.state();
    const auto target = http::parse_target(request.target());
    std::optional<http::Refusal> refusal;
    if (!target)
        refusal = http::Refusal{bhttp::status::bad_request, "malformed request target", ""};
    else
        refusal = w.admission.check(request, *target);
    if (refusal) {
        const auto answer = http::refusal_response(*refusal, request.version());
        well_formed(answer);
        require(answer.result_int() >= 400, "a refusal that is not 4xx");
        require(w.state() == before, "a refused request changed the plant");
        return 0;
    }
    const auto body_limit = http::body_limit_for(w.options, request.method(), target->path);
    if (const auto answer = http::hold_to(parser, chunks, body_limit, request.version())) {
        well_formed(*answer);
        return 0;
    }
    if (request.method() == bhttp::verb::get && target->path == "/api/events")
        return 0;  // the session's: it keeps the connection
    parser.eager(true);
    feed([&] { return !parser.is_done(); });
    if (ec) {
        if (const auto answer = http::read_failure(ec, body_limit, request.version()))
            well_formed(*answer);
        return 0;
    }
    if (!parser.is_done())
        return 0;  // the client has more to send
    const auto answer = http::handle(w.served, request, *target);
    well_formed(answer);
    if (answer.result_int() >= 400)
        require(w.state() == before, "a refused request changed the plant");
    return 0;
}
