// The control API served in-process over a plant of a few instruments, and a
// blocking HTTP/1.1 client that can speak from a loopback address of its own
// choosing, for the tests that treat the API as an attacker would.
#pragma once

#include "loopback.h"
#include "sim/http/server.h"
#include "sim/http/views.h"
#include "sim/plant/plant.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marvok::test::http {

inline constexpr const char* token = "0123456789abcdef-test-token";

// Starts an HTTP server on a random loopback address over a plant of the given addresses, each
// with default options. The server runs from the constructor's end until the object is destroyed.
class Api {
public:
    explicit Api(sim::http::Options options = {}, std::vector<std::string> instruments = {"127.0.1.1", "127.0.1.2",
                                                                                         "127.0.2.1"})
        : address_(random_loopback().text)
    {
        std::vector<sim::InstrumentOptions> configured;
        for (auto& address : instruments)
            configured.push_back({address, {}});
        plant_ = std::make_unique<sim::Plant>(std::move(configured), 1, [] { return 0.0; });
        // Set after the caller's options are taken, so any address the caller put in `options` is
        // replaced.
        options.address = address_;
        server_ = std::make_unique<sim::http::Server>(*plant_, [] { return sim::http::ConnectionTotals{}; },
                                                      sim::http::RunInfo{}, options);
        server_->start();
        const auto endpoint = server_->endpoint();
        port_ = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    }

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    std::string host() const { return address_ + ":" + std::to_string(port_); }
    sim::Plant& plant() { return *plant_; }

    // Everything a request could change, as the API shows it.
    std::string state() const
    {
        std::string text;
        for (std::size_t i = 0; i < plant_->size(); ++i) {
            auto shown = sim::http::instrument_json(plant_->view(i));
            shown.erase("counters");
            text += shown.dump() + sim::http::holding_json(plant_->holding(i)).dump() + "\n";
        }
        return text;
    }

private:
    std::string address_;
    std::uint16_t port_ = 0;
    // Declared before `server_`, so it is destroyed after the server, which was given a reference
    // to it.
    std::unique_ptr<sim::Plant> plant_;
    std::unique_ptr<sim::http::Server> server_;
};

// A connected socket from `source` (any loopback address when empty).
class Socket {
public:
    Socket(const std::string& source, const std::string& address, std::uint16_t port)
    {
        // Only connect's result is recorded. If socket() failed, `fd_` is -1, connect fails on it,
        // and connected() is false.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (!source.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // The moved-from object keeps -1, so its destructor closes nothing.
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

    bool connected() const { return connected_; }

    bool send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            // A zero or negative result makes send() return false with part of the bytes possibly
            // sent.
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // What arrives within `within`, until the peer closes or, with `whole`,
    // until one whole response (by its Content-Length) is in.
    struct Received {
        std::string bytes;
        bool closed = false;
    };
    Received receive(std::chrono::milliseconds within, bool whole = true)
    {
        Received got;
        // The deadline is fixed once, so each poll waits only for what is left of `within`.
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (whole && complete(got.bytes))
                return got;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            // Less than 1 ms left casts to 0 and ends the wait.
            if (left.count() <= 0)
                return got;
            pollfd ready{fd_, POLLIN, 0};
            // A poll timeout or error returns what has arrived, with `closed` still false.
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return got;
            char chunk[65536];
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Both an orderly close (0) and a recv error count as closed.
            if (n <= 0) {
                got.closed = true;
                return got;
            }
            got.bytes.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    // Only the first response is measured. A missing Content-Length counts as 0. For example, a
    // head ending at 40 with "Content-Length: 5" needs 40 + 4 + 5 = 49 bytes.
    static bool complete(const std::string& bytes)
    {
        const auto end = bytes.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        std::size_t length = 0;
        const auto head = bytes.substr(0, end);
        for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
            if (const auto at = head.find(name); at != std::string::npos)
                length = std::stoul(head.substr(at + std::char_traits<char>::length(name)));
        return bytes.size() >= end + 4 + length;
    }

    int fd_ = -1;
    bool connected_ = false;
};

// The status of the first response in `bytes`; 0 when there is none.
inline int status_of(const std::string& bytes)
{
    // In "HTTP/1.1 404 Not Found" the code sits at offsets 9 to 11. The size check makes sure
    // those three characters exist.
    if (!bytes.starts_with("HTTP/1.") || bytes.size() < 12)
        return 0;
    return std::stoi(bytes.substr(9, 3));
}

// A request with the Host the server answers to and the token, unless given.
inline std::string request(const Api& api, const std::string& method, const std::string& target,
                           const std::string& headers = "", const std::string& body = "")
{
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    // The search is case-sensitive and runs over the caller's headers, each of which must end in
    // "\r\n".
    if (headers.find("Host:") == std::string::npos)
        text += "Host: " + api.host() + "\r\n";
    // A token in the query or an Authorization header of the caller's own replaces the default
    // one.
    if (headers.find("Authorization:") == std::string::npos && target.find("token=") == std::string::npos)
        text += std::string("Authorization: Bearer ") + token + "\r\n";
    text += headers;
    // PUT, PATCH and POST always carry a length, "Content-Length: 0" when the body is empty.
    if (!body.empty() || method == "PUT" || method == "PATCH" || method == "POST")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

}  // namespace marvok::test::http
