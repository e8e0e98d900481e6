// The simulator's control API: JSON over HTTP/1.1 beside the instruments, to
// read and change a running plant (each instrument's settings, script and
// holding registers), watch its traffic as Server-Sent Events, scrape its
// counters in the Prometheus text format, and serve the browser console.
// It works only through the plant's model (and a count of connections), on a thread of its own, so the
// Modbus side never waits for it.
//
// Security: loopback only unless a token is given; with a token every request
// must carry it (Authorization: Bearer, or ?token= for EventSource). Requests
// whose Host is not ours are refused (DNS rebinding), so are changes whose
// Origin is another site; no cross-origin reads are allowed. Every request
// has bounded header and body sizes and a time to arrive in, and event
// subscribers are capped.
#pragma once


#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace marvok::sim {
class Plant;
}

namespace marvok::sim::http {

struct Options {
    std::string address = "127.0.0.1";  // numeric
    std::uint16_t port = 0;             // 0: any free one
    std::string token;                  // empty: none (loopback only)
    std::size_t body_limit = 1 << 20;
    std::size_t header_limit = 16 * 1024;
    // A request must arrive whole within this from its first byte (or from
    // the previous reply on a kept-alive connection): a client that drips
    // bytes is dropped.
    std::chrono::milliseconds request_time{5000};
    std::chrono::milliseconds write_time{10000};  // a reply or event write
    // A new connection's first request line and header must arrive within
    // this: a socket that says nothing is not kept.
    std::chrono::milliseconds first_header_time{2000};
    // When all are taken, one not yet admitted is closed for a newcomer.
    int max_connections = 64;
    int max_per_address = 32;
    int max_subscribers = 16;
    std::size_t subscriber_buffer = 1024;  // events waiting for one subscriber
    std::chrono::milliseconds keep_alive{15000};  // the event stream's comment line
};

// 32 hex digits from the system's random source.
std::string random_token();

// Where the plant is served, which the model does not know, and which run
// of the simulator this is: a client that sees another `run` knows the
// simulator restarted, even with the same seed.
struct RunInfo {
    std::uint64_t seed = 0;
    std::uint16_t port = 502;
    std::int64_t started = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();  // unix ms
    std::string run = random_token().substr(0, 16);
};
// The API is served beyond loopback only with a token: throws
// std::invalid_argument when `address` is not numeric, or is not loopback
// and `token` is empty (see admission.h).
void check_exposure(std::string_view address, std::string_view token);

// The OpenAPI 3 description of the API.
std::string_view openapi_json();

// What the Modbus side counts that the plant does not: its connections.
struct ConnectionTotals {
    int open = 0;
    std::uint64_t accepted = 0;
};

class Server {
public:
    // `connections` is called on the API's thread, for the totals it shows.
    Server(Plant& model, std::function<ConnectionTotals()> connections, RunInfo plant, Options options);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and serves on a thread of its own. Throws std::invalid_argument
    // for a non-loopback address without a token, std::system_error when the
    // address cannot be listened on.
    void start();
    void stop();
    // "ADDR:PORT" once started, with the port bound.
    std::string endpoint() const;
    // http://ADDR:PORT/, with ?token=TOKEN when a token is in force.
    std::string url() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace marvok::sim::http
