// Which host is talking, as the plant keeps it: the client's text, the last
// client kept with each request, and a request's arrival and latency as its
// event carries them.
#include "instrument.h"
#include "sim/plant/model.h"
#include "sim_helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace marvok::test {
namespace {

using namespace std::chrono_literals;
using sim::Client;
using sim::InstrumentEvent;

// A client is written ADDR:PORT, its address's first byte the highest of
// the four, at every width of each part.
TEST(SimClient, IsWrittenAddressColonPort)
{
    const struct {
        Client client;
        const char* text;
    } cases[] = {
        {{0x7f000001, 40412}, "127.0.0.1:40412"},
        {{0xffffffff, 65535}, "255.255.255.255:65535"},
        {{0x00000000, 1}, "0.0.0.0:1"},
        {{0x0a00ff09, 502}, "10.0.255.9:502"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::to_string(c.client), c.text);
    EXPECT_FALSE(Client{}.known());  // port 0: nobody's
}

Bytes request(std::uint16_t transaction, std::uint8_t unit) { return read_request(transaction, 4, 0, 2, unit); }

// Each request's sender becomes the instrument's last client, a silent
// request's too; the request's event dates its arrival back from when it is
// published, by the time since, and its latency is that time or nothing.
TEST(SimClient, TheLastClientAndAnEventsArrivalAndLatencyComeFromTheRequest)
{
    sim::Plant plant({{"127.0.0.1", {}}}, 1, [] { return 0.0; });
    const auto subscriber = plant.subscribe({}, 16, 1);
    ASSERT_TRUE(subscriber);
    EXPECT_FALSE(plant.view(0).counters.last_client);

    const Client first{0x7f000102, 50001}, second{0x7f000203, 50002};
    sim::Step step;
    sim::protocol::Reply reply;
    std::size_t size = 0;
    const auto frame = request(0xa1b2, 7);
    const auto arrived = std::chrono::steady_clock::now() - 250ms;
    const auto applied = plant.decide(0, 0, first, frame, nullptr, arrived, step, reply, size);
    EXPECT_EQ(plant.view(0).counters.last_client, first);
    plant.requested(0, 1, first, arrived, frame, applied, {reply.data(), size}, true);

    sim::Step silent;
    silent.kind = sim::Step::Kind::silent;
    const auto now = std::chrono::steady_clock::now();
    plant.decide(0, 0, second, frame, &silent, now, step, reply, size);
    EXPECT_EQ(plant.view(0).counters.last_client, second);
    plant.requested(0, 2, second, now, request(0x0003, 0xff), {}, {}, false);

    std::vector<InstrumentEvent> events;
    subscriber->take(events);
    ASSERT_EQ(events.size(), 2u);
    const auto& late = events[0];
    EXPECT_EQ(late.client, first);
    EXPECT_EQ(late.connection, 1);
    EXPECT_EQ(late.transaction, 0xa1b2);
    EXPECT_EQ(late.unit, 7);
    EXPECT_GE(late.latency_us, 250'000);
    EXPECT_LT(late.latency_us, 250'000 + 250'000);  // however loaded the machine
    EXPECT_NEAR(late.t - late.received, late.latency_us / 1000.0, 1.0);
    const auto& none = events[1];
    EXPECT_EQ(none.client, second);
    EXPECT_EQ((std::pair<int, int>{none.transaction, none.unit}), (std::pair<int, int>{3, 0xff}));
    EXPECT_EQ(none.latency_us, -1);  // nothing sent
    EXPECT_LE(none.received, none.t);
}

// A connection to `address`:502 from wherever the kernel chooses, and its
// own end as its socket names it.
struct Connected {
    int fd = -1;
    Client self;
};
Connected connect_to(const std::string& address)
{
    Connected c;
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(502);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return c;
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&mine), &size);
    c.self = {ntohl(mine.sin_addr.s_addr), ntohs(mine.sin_port)};
    return c;
}

// The simulator's accept names each connection's peer as the peer's own
// socket names itself, on its open, request and close events and as the
// last client.
TEST(SimClient, TheAcceptNamesEachPeerAsItsOwnSocketDoes)
{
    Instrument instrument;
    auto& model = instrument.sim().model();
    const auto subscriber = model.subscribe({}, 64, 1);
    ASSERT_TRUE(subscriber);
    std::vector<Client> peers;
    for (std::uint16_t t = 1; t <= 4; ++t) {
        const auto c = connect_to(instrument.address().text);
        ASSERT_TRUE(c.self.known());
        const auto frame = read_request(t, 4, 0, 2);
        ASSERT_EQ(::send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        ASSERT_TRUE(eventually([&] { return model.view(0).counters.requests == t; }));
        EXPECT_EQ(model.view(0).counters.last_client, c.self);
        ::close(c.fd);
        peers.push_back(c.self);
        ASSERT_TRUE(eventually([&] { return model.view(0).counters.connections_open == 0; }));
    }
    std::vector<InstrumentEvent> events;
    subscriber->take(events);
    ASSERT_EQ(events.size(), 12u);  // open, request, close for each
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i].client, peers[i / 3]) << "event " << i;
}

}  // namespace
}  // namespace marvok::test
