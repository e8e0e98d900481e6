/*
 * Runs the HTTP API on a single io_context thread: start binds the listening socket, builds the
 * token check (Admission) from the bound port, spawns the accept coroutine and then starts the
 * thread. Each accepted socket is counted by Connections and handed to a session coroutine that
 * shares the served plant, admission, options, event texts and counts; the count is released when
 * the session ends. stop posts the closing of the acceptor and the stop of the io_context to that
 * thread and joins it. Server only forwards to Impl.
 */
#include "sim/http/server.h"

#include "sim/http/admission.h"
#include "sim/http/events.h"
#include "sim/http/router.h"
#include "sim/http/session.h"
#include "sim/plant/addresses.h"
#include "sim/system/loop.h"
#include "sim/system/socket_flags.h"
#include "sim/system/sync.h"

#include <boost/asio.hpp>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace marvok::sim::http {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

std::string text_of(const tcp::endpoint& endpoint)
{
    // Formats the endpoint as one text for messages and the endpoint() answer.
    return endpoint_text(endpoint.address().to_string(), endpoint.port());
}

// For a URL's query: all but the unreserved characters percent-encoded, so
// that a token with '+', '&' or '#' in it arrives as it is.
std::string percent_encoded(std::string_view text)
{
    // Each other byte becomes '%' and two hex digits, high nibble first, e.g. "a+b" becomes
    // "a%2Bb".
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

}  // namespace

// The listener and the API's thread; what a connection does is the
// session's, what a request gets is the router's.
class Server::Impl {
public:
    Impl(Plant& plant, std::function<ConnectionTotals()> connections, RunInfo info, Options options)
        : served_{plant, std::move(connections), info}, options_(std::move(options))
    {
    }

    ~Impl() { stop(); }

    // A second start returns without binding again. The exposure check runs before any socket is
    // opened; the bound endpoint is read back after listening, so a requested port 0 reports the
    // port actually assigned.
    void start()
    {
        Lock lock(life_);
        if (thread_)
            return;
        check_exposure(options_.address, options_.token);
        const tcp::endpoint endpoint(net::ip::make_address(options_.address), options_.port);
        listen(endpoint);
        const auto bound = acceptor_.local_endpoint();
        endpoint_ = text_of(bound);
        admission_ = Admission(parse_address(options_.address), bound.port(), options_.token);
        net::co_spawn(io_, accept_loop(), net::detached);
        thread_ = std::make_unique<Thread>([this] { serve(); });
    }

    // The thread is taken under the lock but joined outside it, so endpoint() is not blocked
    // during the join. The acceptor and io_context are touched only from their own thread through
    // the post. A second stop, or stop after the destructor's call, finds no thread and returns.
    void stop()
    {
        std::unique_ptr<Thread> thread;
        {
            Lock lock(life_);
            thread = std::move(thread_);
        }
        if (!thread)
            return;
        net::post(io_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            io_.stop();
        });
        thread->join();
    }

    std::string endpoint() const
    {
        Lock lock(life_);
        return endpoint_;
    }

    std::string url() const
    {
        // The token is percent-encoded so that characters such as '+', '&' or '#' reach the server
        // unchanged.
        return "http://" + endpoint() + "/" + (options_.token.empty() ? "" : "?token=" + percent_encoded(options_.token));
    }

private:
    // Each step runs only if the previous one succeeded. On any failure the half-open acceptor is
    // closed, and the error is rethrown naming the endpoint.
    void listen(const tcp::endpoint& endpoint)
    {
        boost::system::error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec)
            sockets::do_not_inherit(static_cast<std::uintptr_t>(acceptor_.native_handle()));
        if (!ec && sockets::reuses_addresses)
            acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acceptor_.bind(endpoint, ec);
        if (!ec)
            acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            throw std::system_error(std::error_code(ec.value(), std::system_category()),
                                    "cannot listen on " + text_of(endpoint) + " for the HTTP API");
        }
    }

    void serve() { run_reporting(io_, "http: "); }

    net::awaitable<void> accept_loop()
    {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
            // Closing the acceptor in stop fails the pending accept; checking is_open first ends
            // the loop there instead of treating it as an error to retry.
            if (!acceptor_.is_open())
                co_return;
            if (ec) {
                // Out of descriptors or the like: back off instead of spinning.
                net::steady_timer timer(io_, std::chrono::milliseconds(50));
                co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
                continue;
            }
            const auto peer = socket.remote_endpoint(ec);
            // A failed peer lookup, or a refusal from Connections, gives no id, and the socket is
            // closed at once.
            const auto id = ec ? std::nullopt : connections_.arrive(peer.address().to_string());
            if (!id) {
                socket.close(ec);
                continue;
            }
            sockets::do_not_inherit(static_cast<std::uintptr_t>(socket.native_handle()));
            // The completion handler runs however the session ends, including by exception, so
            // each arrived id is matched by one `left`.
            net::co_spawn(io_, session(std::move(socket), shared_, *id),
                          [this, id = *id](std::exception_ptr) { connections_.left(id); });
        }
    }

    const Served served_;
    const Options options_;
    Admission admission_;  // set once listening: it knows the port bound
    // Room for what every subscriber may take in one tick, twice over, so
    // that the last to take in a tick still finds the first one's texts.
    EventTexts texts_{2 * options_.subscriber_buffer};
    Connections connections_{options_.max_connections, options_.max_per_address};  // on the API's thread
    // Built from members declared above it, so their order of declaration fixes their order of
    // initialisation and must be kept.
    Shared shared_{served_, admission_, options_, texts_, connections_};

    // The concurrency hint of 1 matches the single thread that runs this context.
    net::io_context io_{1};
    tcp::acceptor acceptor_{io_};

    // Guards thread_ and endpoint_, which start, stop and endpoint() can reach from different
    // threads.
    mutable Mutex life_;
    std::unique_ptr<Thread> thread_;
    std::string endpoint_;
};

// Impl is built here but does nothing until start is called.
Server::Server(Plant& plant, std::function<ConnectionTotals()> connections, RunInfo info, Options options)
    : impl_(std::make_unique<Impl>(plant, std::move(connections), info, std::move(options)))
{
}
Server::~Server() = default;
void Server::start() { impl_->start(); }
void Server::stop() { impl_->stop(); }
std::string Server::endpoint() const { return impl_->endpoint(); }
std::string Server::url() const { return impl_->url(); }

}  // namespace marvok::sim::http
