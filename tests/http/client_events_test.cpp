// The event stream and the instrument's counters say which host is talking
// and when: each connection's and request's client as the client's own
// socket names it, the request's transaction and unit whatever its fate, when
// it arrived and how long its reply took. Read as a console reads them: the
// event stream's text over HTTP, and the instrument's JSON.
#include "instrument.h"
#include "loopback.h"
#include "sim/http/server.h"
#include "sim/http/views.h"
#include "sim/plant/plant.h"
#include "sim_helpers.h"
#include "steps.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace marvok::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string name_of(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// A TCP client from a loopback address of its own choosing, that knows its
// own end's name as its socket tells it.
class Host {
public:
    Host(const std::string& source, const std::string& address, std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            throw std::runtime_error("cannot bind " + source);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("cannot connect to " + address);
        sockaddr_in mine{};
        socklen_t size = sizeof mine;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &size);
        name_ = name_of(mine);
    }
    ~Host() { close(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::string& name() const { return name_; }

    void send(std::string_view bytes)
    {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    void send(const Bytes& bytes) { send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); }

    // What arrives within `within` until `enough` holds of it; empty when
    // nothing did.
    template <class Enough>
    std::string receive(std::chrono::milliseconds within, Enough enough)
    {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + within;
        while (!enough(got)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            char chunk[4096];
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }
    // A Modbus reply of the size its header gives.
    std::string reply(std::chrono::milliseconds within = 2s)
    {
        return receive(within, [](const std::string& got) {
            return got.size() >= 6 && got.size() >= 6u + (std::uint8_t(got[4]) << 8 | std::uint8_t(got[5]));
        });
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
    std::string name_;
};

// Two loopback addresses to connect from, neither of them `other`.
std::pair<std::string, std::string> two_sources(const std::string& other)
{
    std::string a, b;
    do
        a = random_loopback().text;
    while (a == other);
    do
        b = random_loopback().text;
    while (b == other || b == a);
    return {a, b};
}

// An instrument with the control API beside it, on the same address.
class Served {
public:
    explicit Served(sim::Options options = {}) : instrument_(std::move(options))
    {
        sim::http::Options http;
        http.address = instrument_.address().text;
        api_ = std::make_unique<sim::http::Server>(instrument_.sim().plant(),
                                                   [] { return sim::http::ConnectionTotals{}; },
                                                   sim::http::RunInfo{}, http);
        api_->start();
        const auto endpoint = api_->endpoint();
        api_port_ = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    }

    const std::string& address() const { return instrument_.address().text; }
    std::uint16_t api_port() const { return api_port_; }
    sim::Simulator& sim() { return instrument_.sim(); }
    json counters() { return sim::http::instrument_json(sim().plant().view(0))["counters"]; }

private:
    Instrument instrument_;
    std::unique_ptr<sim::http::Server> api_;
    std::uint16_t api_port_ = 0;
};

// The event stream as a page follows it.
class Events {
public:
    Events(Served& served, const std::string& query = "")
        : host_(served.address(), served.address(), served.api_port())
    {
        host_.send("GET /api/events" + query + " HTTP/1.1\r\nHost: " + served.address() + ":" +
                   std::to_string(served.api_port()) + "\r\n\r\n");
        head_ = host_.receive(2s, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
        buffer_ = head_.substr(std::min(head_.size(), head_.find("\r\n\r\n") + 4));
    }

    int status() const { return head_.size() >= 12 ? std::stoi(head_.substr(9, 3)) : 0; }

    // The data of the next event of `kind`, others passed over; null when
    // none comes in time.
    json next(const std::string& kind, std::chrono::milliseconds within = 3s)
    {
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
                const auto block = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                const auto data = block.find("data: ");
                if (block.starts_with("event: " + kind + "\n") && data != std::string::npos)
                    return json::parse(block.substr(data + 6));
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return nullptr;
            const auto more = host_.receive(left, [](const std::string& got) { return !got.empty(); });
            if (more.empty())
                return nullptr;
            buffer_ += more;
        }
    }

private:
    Host host_;
    std::string head_, buffer_;
};

// Each of two hosts on addresses of their own is named on its connection's
// events, its requests' events and the instrument's last client, by the
// address and port its own socket has: hosts are told apart, and each port
// is its own.
TEST(ClientEvents, TwoHostsAreNamedAsTheirOwnSocketsSayEverywhere)
{
    Served served;
    Events events(served);
    ASSERT_EQ(events.status(), 200);
    EXPECT_TRUE(served.counters()["last_client"].is_null());  // nobody has asked yet

    const auto [from_a, from_b] = two_sources(served.address());
    Host a(from_a, served.address(), 502), b(from_b, served.address(), 502);
    std::map<int, std::string> client_of;  // connection -> client, by the open events
    for (int i = 0; i < 2; ++i) {
        const auto opened = events.next("connection");
        ASSERT_FALSE(opened.is_null());
        EXPECT_EQ(opened["state"], "open");
        client_of[opened["connection"].get<int>()] = opened["client"].get<std::string>();
    }
    std::map<std::string, int> connection_of;
    for (const auto& [connection, client] : client_of)
        connection_of[client] = connection;
    ASSERT_EQ(connection_of.size(), 2u) << a.name() << " " << b.name();
    ASSERT_TRUE(connection_of.contains(a.name()) && connection_of.contains(b.name())) << a.name() << " " << b.name();

    // Asked in turn, each is the last client once its request is in.
    const std::pair<Host*, std::uint16_t> turns[] = {{&a, 11}, {&b, 12}, {&a, 13}};
    for (const auto& [host, transaction] : turns) {
        host->send(read_request(transaction, 4, 0, 2));
        ASSERT_EQ(host->reply().size(), 13u);
        EXPECT_EQ(served.counters()["last_client"], host->name());
        const auto request = events.next("request");
        ASSERT_FALSE(request.is_null());
        EXPECT_EQ(request["client"], host->name());
        EXPECT_EQ(request["connection"], connection_of[host->name()]);
        EXPECT_EQ(request["transaction"], transaction);
    }
    // The JSON the API answers with carries it too.
    Host api(served.address(), served.address(), served.api_port());
    api.send("GET /api/instruments/" + served.address() + " HTTP/1.1\r\nHost: " + served.address() + ":" +
             std::to_string(served.api_port()) + "\r\nConnection: close\r\n\r\n");
    const auto answer = api.receive(2s, [](const std::string&) { return false; });
    const auto body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
    ASSERT_TRUE(json::accept(body)) << answer;
    EXPECT_EQ(json::parse(body)["counters"]["last_client"], a.name());

    // Their closes name them as well.
    b.close();
    const auto closed = events.next("connection");
    ASSERT_FALSE(closed.is_null());
    EXPECT_EQ(closed["state"], "closed");
    EXPECT_EQ(closed["client"], b.name());
    EXPECT_EQ(closed["connection"], connection_of[b.name()]);
}

// Whatever becomes of a request, its event carries the transaction and unit
// of its own header, when it arrived, and how long its reply took to be
// handed over: null when none was, its delay when it was late; `received`
// is the arrival however late the reply, and precedes `t` by the latency.
TEST(ClientEvents, EveryRequestsEventSaysItsHeaderArrivalAndLatency)
{
    constexpr int late_ms = 300;
    const struct {
        sim::Step step;
        std::uint16_t transaction;
        std::uint8_t unit;
        bool replied;
        int at_least_ms;  // of latency, when replied
        const char* why;
    } cases[] = {
        {step(Kind::serve), 0x0102, 1, true, 0, "served at once"},
        {step(Kind::silent), 0xbeef, 0x2a, false, 0, "silent: no reply, no latency, header still known"},
        {step(Kind::exception), 0xfffe, 0xff, true, 0, "an exception reply is a reply"},
        {step(Kind::late, late_ms), 0x8000, 0, true, late_ms, "late: the delay shows"},
        {step(Kind::close), 0x0001, 0xf7, false, 0, "closed instead of a reply"},
    };
    Served served;
    std::vector<sim::Step> script;
    for (const auto& c : cases)
        script.push_back(c.step);
    served.sim().script(script);
    Events events(served);
    ASSERT_EQ(events.status(), 200);
    const auto [from, unused] = two_sources(served.address());
    Host host(from, served.address(), 502);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto sent = now_ms();
        host.send(read_request(c.transaction, 4, 0, 2, c.unit));
        const auto reply = host.reply(c.replied ? 3s : 100ms);
        const auto answered = now_ms();
        EXPECT_EQ(!reply.empty(), c.replied);
        const auto event = events.next("request");
        ASSERT_FALSE(event.is_null());
        EXPECT_EQ(event["client"], host.name());
        EXPECT_EQ(event["transaction"], c.transaction);
        EXPECT_EQ(event["unit"], c.unit);
        const auto received = event["received"].get<std::int64_t>(), t = event["t"].get<std::int64_t>();
        EXPECT_GE(received, sent);      // the arrival, not before the send
        EXPECT_LE(received, sent + 50);  // nor the reply's time
        EXPECT_LE(t, answered + 50);
        if (!c.replied) {
            EXPECT_TRUE(event["latency_us"].is_null());
            EXPECT_TRUE(event["reply"].is_null());
            continue;
        }
        ASSERT_TRUE(event["latency_us"].is_number_integer());
        const auto latency_us = event["latency_us"].get<std::int64_t>();
        EXPECT_GE(latency_us, c.at_least_ms * 1000);
        EXPECT_LT(latency_us, c.at_least_ms * 1000 + 250'000);  // a loaded machine's scheduling, no more
        // Both dates in whole milliseconds, each rounded down.
        EXPECT_NEAR(t - received, latency_us / 1000.0, 1.0);
    }
}

// An empty filter on the event stream is most likely a variable never set:
// refused as the list and changes refuse it, while "all" and "*" still name
// every instrument.
TEST(ClientEvents, AnEmptyFilterIsRefusedAndAllOrStarFollowEveryInstrument)
{
    Served served;
    EXPECT_EQ(Events(served, "?filter=").status(), 400);
    for (const char* all : {"?filter=all", "?filter=*", ""}) {
        SCOPED_TRACE(all);
        Events events(served, all);
        ASSERT_EQ(events.status(), 200);
        const auto [from, unused] = two_sources(served.address());
        Host host(from, served.address(), 502);
        // The previous round's host may be closed after this stream began.
        auto opened = events.next("connection");
        while (!opened.is_null() && opened["state"] != "open")
            opened = events.next("connection");
        ASSERT_FALSE(opened.is_null());
        EXPECT_EQ(opened["client"], host.name());
    }
}

}  // namespace
}  // namespace marvok::test
