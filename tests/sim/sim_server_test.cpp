// The simulator as a server: many clients, several addresses, the counts it
// keeps, what open() reports when it cannot listen, and stopping.
#include "instrument.h"
#include "sim/http/server.h"
#include "sim_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

namespace marvok::test {
namespace {

using namespace std::chrono_literals;
using Status = RawClient::Status;
// Each read from the simulator gives up after two seconds, which bounds how long a failing test
// can hang.
constexpr auto wait = 2000ms;

// Sends one request and returns only the bytes of the frame that comes back; the frame's status is
// dropped, so callers judge the reply by its size or contents alone.
Bytes reply_to(RawClient& client, const Bytes& request)
{
    client.send(request);
    return client.receive_frame(wait).bytes;
}

// A simulator of our own on fresh loopback addresses, retried on a clash.
std::unique_ptr<sim::Simulator> open_on(std::size_t count, std::vector<Loopback>& addresses)
{
    // Addresses are drawn at random, so a clash with another simulator is possible; only
    // `address_in_use` earns another try, up to 100 tries, and any other failure is rethrown at
    // once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        sim::Options options;
        // Both lists are rebuilt on each attempt, so `addresses[i]` always matches the i-th listen
        // entry of the simulator that is returned.
        addresses.clear();
        options.listen.clear();
        for (std::size_t i = 0; i < count; ++i) {
            addresses.push_back(random_loopback());
            options.listen.push_back(addresses.back().text);
        }
        auto sim = std::make_unique<sim::Simulator>(options);
        try {
            sim->open();
            // The simulator comes back opened but not started, so each caller decides whether to
            // use `start()` or `run()`.
            return sim;
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::address_in_use)
                throw;
        }
    }
    throw std::runtime_error("no free loopback addresses");
}

TEST(SimServer, ManyClientsAtOnce)
{
    Instrument instrument;
    constexpr int count = 64;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i)
        clients.push_back(std::make_unique<RawClient>(instrument.address().text));
    // Every request is in before any reply is read: none may wait for another.
    for (int i = 0; i < count; ++i)
        clients[i]->send(read_request(static_cast<std::uint16_t>(i), 4, 0, 2));
    // All 64 requests were sent before this loop, so a server that handled one connection at a
    // time would leave later clients waiting past their timeout.
    for (int i = 0; i < count; ++i) {
        const auto reply = clients[i]->receive_frame(wait);
        ASSERT_EQ(reply.status, Status::data) << i;
        // 13 bytes is a Modbus TCP reply carrying two registers: the 7-byte header, the function
        // code, a byte count and 4 data bytes.
        ASSERT_EQ(reply.bytes.size(), 13u);
        // The first two bytes echo the transaction id, which was set to the client's index, so
        // each reply is matched to its own client.
        EXPECT_EQ(reply.bytes[0] << 8 | reply.bytes[1], i);
    }
    EXPECT_EQ(instrument.sim().connections_accepted(), count);
    EXPECT_EQ(instrument.sim().connections_open(), count);
    clients.clear();
    // Closing is seen by the server only some time later, so the count of open connections is
    // polled until it reaches zero, while the accepted total must not go down.
    EXPECT_TRUE(eventually([&] { return instrument.sim().connections_open() == 0; }));
    EXPECT_EQ(instrument.sim().connections_accepted(), count);
}

float float_at(const Bytes& reply, std::size_t low)
{
    // The register at `low` holds the float's low 16 bits and the register after it holds the high
    // 16, so the words are swapped back before the bits are reinterpreted.
    const std::uint32_t bits = static_cast<std::uint32_t>(reply[low + 2] << 24 | reply[low + 3] << 16 |
                                                          reply[low] << 8 | reply[low + 1]);
    return std::bit_cast<float>(bits);
}

// A value set_fpm()/set_f() were given below, or the initial one.
bool was_set(float value)
{
    // Every value the loop below sets is i * 1.25 for i in 0..199; for example, 2.5 gives steps
    // 2.0 and passes, while 1.3 gives about 1.04 and fails.
    const float steps = value / 1.25f;
    return value == 350.0f || value == 50.0f || (steps >= 0 && steps < 200 && steps == std::floor(steps));
}

TEST(SimServer, ClientsOnThreadsWhileValuesChange)
{
    Instrument instrument;
    constexpr int threads = 8, rounds = 50;
    std::atomic<int> whole{0};
    std::vector<std::future<void>> done;
    for (int t = 0; t < threads; ++t)
        done.push_back(std::async(std::launch::async, [&, t] {
            RawClient client(instrument.address().text);
            for (int r = 0; r < rounds; ++r) {
                // Ids stay distinct across threads because rounds (50) is below 1000, and the
                // largest id, 7049, fits in 16 bits.
                const auto id = static_cast<std::uint16_t>(t * 1000 + r);
                // A read of six registers from 0 gives a 21-byte reply, whose data starts at byte
                // 9; the floats checked are in registers 0–1 (byte 9) and 4–5 (byte 17).
                const auto reply = reply_to(client, read_request(id, 4, 0, 6));
                // Each float is one that was set, never half of one and half of another.
                if (reply.size() == 21 && (reply[0] << 8 | reply[1]) == id && was_set(float_at(reply, 9)) &&
                    was_set(float_at(reply, 17)))
                    ++whole;
            }
        }));
    // The main thread changes both values about 200 times while the readers run, so reads overlap
    // with writes.
    for (int i = 0; i < 200; ++i) {
        const float value = static_cast<float>(i) * 1.25f;
        instrument.sim().set_fpm(value);
        instrument.sim().set_f(value);
        std::this_thread::sleep_for(1ms);
    }
    for (auto& f : done)
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(whole.load(), threads * rounds);
    // Every request served is logged exactly once, so the log's size equals the number of reads
    // made.
    EXPECT_EQ(instrument.sim().requests().size(), static_cast<std::size_t>(threads * rounds));
}

TEST(SimServer, ClientsThatLeaveBeforeTheReplyDoNoHarm)
{
    Instrument instrument;
    using K = sim::Step::Kind;
    // Each reply is written to a connection whose peer has gone: a write that
    // fails (or raises SIGPIPE) must cost only that connection.
    instrument.sim().script({{K::late, 100, {}}, {K::split, 100, {}}, {K::late, 100, {}}});
    for (int i = 0; i < 3; ++i) {
        RawClient client(instrument.address().text);
        client.send(read_request(1, 4, 0, 2));
        // The existing comment covers leaving after the split; here the 7 bytes are the part of
        // the reply sent before the 100 ms pause.
        if (i == 1) {  // the split: leave after the first piece
            EXPECT_EQ(client.receive_some(wait).bytes.size(), 7u);
        }
        // The client is destroyed only after the simulator has logged its request, so every step
        // in the script is taken against a connection that has already gone.
        ASSERT_TRUE(eventually([&] { return instrument.sim().requests().size() == std::size_t(i) + 1; }));
    }
    EXPECT_TRUE(eventually([&] { return instrument.sim().connections_open() == 0; }));
    RawClient client(instrument.address().text);
    // A new client still gets a complete reply, which shows that the server lived through the
    // three failed writes.
    EXPECT_EQ(reply_to(client, read_request(2, 4, 0, 2)).size(), 13u);
}

TEST(SimServer, ServesOnEveryAddress)
{
    std::vector<Loopback> addresses;
    auto sim = open_on(3, addresses);
    ASSERT_EQ(sim->endpoints().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sim->endpoints()[i], addresses[i].text + ":502");
    sim->start();
    for (const auto& address : addresses) {
        RawClient client(address.text);
        EXPECT_EQ(reply_to(client, read_request(1, 4, 0, 1)).size(), 11u) << address.text;
    }
    // An instrument of its own behind each address: a write to one is not another's.
    {
        RawClient writer(addresses[0].text);
        // Function 6 is Modbus's write-single-register: here it writes 42 to register 1.
        reply_to(writer, modbus_frame(1, 1, {6, 0, 1, 0, 42}));
    }
    RawClient reader(addresses[2].text);
    EXPECT_EQ(reply_to(reader, read_request(2, 3, 1, 1)), (Bytes{0, 2, 0, 0, 0, 5, 1, 3, 2, 0, 0}));
    EXPECT_EQ(sim->holding_register(1), 42);  // the first address's instrument
}

TEST(SimServer, OpenReportsWhyItCannotListen)
{
    Instrument taken;
    const struct {
        std::vector<std::string> listen;
        std::errc code;
        std::string named;
        const char* why;
    } cases[] = {
        {{taken.address().text}, std::errc::address_in_use, taken.address().text + ":502",
         "an address another simulator listens on"},
        {{"192.0.2.1"}, std::errc::address_not_available, "192.0.2.1:502",
         "an address that is not this machine's"},
        {{"localhost"}, std::errc::invalid_argument, "localhost:502", "a name rather than a number"},
        {{"127.0.0.256"}, std::errc::invalid_argument, "127.0.0.256:502", "not an address at all"},
        {{}, std::errc::invalid_argument, "no address", "nothing to listen on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sim::Options options;
        options.listen = c.listen;
        sim::Simulator sim(options);
        try {
            sim.open();
            ADD_FAILURE() << "open() succeeded";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), c.code) << e.code().message();
            // The error text must name the address with its port, or "no address" when the list is
            // empty.
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
        // A failed `open()` leaves no endpoint behind.
        EXPECT_TRUE(sim.endpoints().empty());
    }
}

TEST(SimServer, FailedOpenLeavesNothingBound)
{
    Instrument taken;
    const auto free = random_loopback();
    sim::Options options;
    options.listen = {free.text, taken.address().text};
    {
        sim::Simulator sim(options);
        // The first address binds; the second is already in use, so `open()` throws partway
        // through.
        EXPECT_THROW(sim.open(), std::system_error);
        // The first address was let go again: another simulator can have it.
        sim::Options again;
        again.listen = {free.text};
        sim::Simulator other(again);
        // This succeeds only if the failed `open()` released its first socket.
        EXPECT_NO_THROW(other.open());
    }
}

TEST(SimServer, AnyFreePort)
{
    sim::Options options;
    options.listen = {random_loopback().text};
    // Port 0 lets the system choose; the port chosen is read from the endpoint text, after the
    // last ':'.
    options.port = 0;
    sim::Simulator sim(options);
    // `start()` is called without `open()` and the simulator still listens, as the request below
    // shows.
    sim.start();
    const auto endpoint = sim.endpoints().at(0);
    const auto port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    EXPECT_GT(port, 0);
    RawClient client(options.listen[0], static_cast<std::uint16_t>(port));
    EXPECT_EQ(reply_to(client, read_request(1, 4, 0, 2)).size(), 13u);
}

TEST(SimServer, StopClosesEveryConnection)
{
    // Every reply is delayed by 5000 ms, so the second client's request is still pending when
    // `stop()` is called.
    Instrument instrument(sim::Options{.fault = {sim::FaultMode::late, false, 5000}});
    RawClient idle(instrument.address().text), waiting(instrument.address().text);
    waiting.send(read_request(1, 4, 0, 2));  // parked in a 5 s delay
    ASSERT_TRUE(eventually([&] { return instrument.sim().requests().size() == 1; }));
    ASSERT_EQ(instrument.sim().connections_open(), 2);

    const auto before = std::chrono::steady_clock::now();
    instrument.sim().stop();
    // `stop()` must not wait out the pending delay; one second is far short of five.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);  // the delay does not hold it up
    EXPECT_EQ(instrument.sim().connections_open(), 0);
    for (auto* client : {&idle, &waiting}) {
        const auto seen = client->receive_some(wait);
        // Either an orderly close or a reset counts, and neither client may have received any
        // bytes.
        EXPECT_TRUE(seen.status == Status::eof || seen.status == Status::reset) << to_string(seen.status);
        EXPECT_TRUE(seen.bytes.empty());
    }
    // Nobody listens any more.
    EXPECT_THROW(RawClient(instrument.address().text), std::runtime_error);
    // Stopping again is harmless, and a stopped simulator stays stopped.
    instrument.sim().stop();
    // Calling `start()` again after `stop()` does not reopen the listener, and `run()` does not
    // block.
    instrument.sim().start();
    instrument.sim().run();  // returns at once
    EXPECT_THROW(RawClient(instrument.address().text), std::runtime_error);
}

// A host program a test runs as a child must not keep the simulator's
// sockets, Modbus or HTTP, listening or connected, after the simulator stops.
TEST(SimServer, ChildProcessesInheritNoSocket)
{
    Instrument instrument;
    sim::http::Options options;
    options.address = instrument.address().text;
    // Maps the simulator's stats onto the HTTP server's connection totals.
    const auto connections = [&instrument] {
        const auto stats = instrument.sim().stats();
        return sim::http::ConnectionTotals{stats.connections_open, stats.connections_accepted};
    };
    sim::http::Server http(instrument.sim().plant(), connections, {}, options);
    http.start();
    const auto http_port = static_cast<std::uint16_t>(std::stoi(http.endpoint().substr(http.endpoint().rfind(':') + 1)));
    RawClient modbus(instrument.address().text);
    ASSERT_FALSE(reply_to(modbus, read_request(1, 4, 0, 2)).empty());
    // The HTTP server listens on the instrument's own address, only on another port.
    RawClient web(instrument.address().text, http_port);
    const std::string get = "GET /api/plant HTTP/1.1\r\nHost: " + http.endpoint() + "\r\n\r\n";
    web.send(Bytes(get.begin(), get.end()));
    ASSERT_FALSE(web.receive_some(wait).bytes.empty());  // accepted and served

    int ours = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        socklen_t size = sizeof local;
        // Descriptors that are not IPv4 sockets fail here or have another family, and are skipped;
        // this includes the descriptor the directory iterator holds open.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        const auto port = ntohs(local.sin_port);
        // Client ends have their own local ports, so only the server's ends pass: a bound local
        // port of 502 or the HTTP port.
        if (text != instrument.address().text || (port != 502 && port != http_port))
            continue;  // a test client's end
        ++ours;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << " on port " << port;
    }
    // The four are the Modbus listener and its accepted connection, and the HTTP listener and its
    // accepted connection.
    EXPECT_EQ(ours, 4);  // each side's listener and connection
}

TEST(SimServer, RunServesOnTheCallersThreadUntilStopped)
{
    std::vector<Loopback> addresses;
    auto sim = open_on(1, addresses);
    // `run()` blocks the thread it is called on, so it runs on a background thread here.
    auto running = std::async(std::launch::async, [&] { sim->run(); });
    {
        RawClient client(addresses[0].text);
        EXPECT_EQ(reply_to(client, read_request(1, 4, 0, 2)).size(), 13u);
    }
    // Called from several threads at once, stop() returns in each once run() is done.
    auto other = std::async(std::launch::async, [&] { sim->stop(); });
    sim->stop();
    // Both `stop()` calls and `run()` must have finished within the usual two-second wait.
    EXPECT_EQ(running.wait_for(wait), std::future_status::ready);
    EXPECT_EQ(other.wait_for(wait), std::future_status::ready);
}

TEST(SimServer, StoppedBeforeServingNeverListens)
{
    std::vector<Loopback> addresses;
    auto sim = open_on(1, addresses);
    // `stop()` called after `open()` but before serving closes the listener.
    sim->stop();
    EXPECT_THROW(RawClient(addresses[0].text), std::runtime_error);
    sim->run();  // returns at once, rather than serving nobody forever
    SUCCEED();
}

TEST(SimServer, RegisterIndexesOutsideTheTablesAreRefused)
{
    sim::Simulator sim(sim::Options{});  // never opened: no address needed
    // The limits found here: input registers are indexed 0–9 and holding registers 0–99.
    EXPECT_THROW(sim.set_input_register(10, 1), std::out_of_range);
    EXPECT_THROW(sim.set_input_register(-1, 1), std::out_of_range);
    EXPECT_THROW(sim.holding_register(100), std::out_of_range);
    EXPECT_THROW(sim.holding_register(-1), std::out_of_range);
    EXPECT_NO_THROW(sim.set_input_register(9, 1));
    // A fresh simulator's holding registers read as zero.
    EXPECT_EQ(sim.holding_register(99), 0);
}

TEST(SimServer, RequestLogCanBeTurnedOff)
{
    Instrument instrument(sim::Options{.log_requests = false});
    RawClient client(instrument.address().text);
    EXPECT_EQ(reply_to(client, read_request(1, 4, 0, 2)).size(), 13u);
    // The request was served, yet with logging off nothing was recorded.
    EXPECT_TRUE(instrument.sim().requests().empty());
}

}  // namespace
}  // namespace marvok::test
