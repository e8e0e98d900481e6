// What a client may hold of the simulator: requests that never finish and
// connections that say nothing are closed in time, a client that leaves
// while a late reply is pending frees its socket at once, and when abusive
// clients fill the cap on connections a good one is still served.
#include "sim/serving/connection_watch.h"
#include "instrument.h"
#include "library.h"
#include "sim_helpers.h"
#include "sim_program.h"
#include "stall_watch.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace marvok::test {
namespace {

using namespace std::chrono_literals;
using Status = RawClient::Status;
using Clock = std::chrono::steady_clock;

sim::Options with_limits(std::chrono::milliseconds request, std::chrono::milliseconds idle, std::size_t cap = 0)
{
    sim::Options options;
    options.limits.request_timeout = request;
    options.limits.idle_timeout = idle;
    options.limits.max_connections = cap;
    return options;
}

// How long until the simulator closes the client's connection, while the
// client sends `bytes` (if any) and then nothing; nothing if it stays open
// for `within`.
std::optional<std::chrono::milliseconds> closed_after(RawClient& client, const Bytes& bytes,
                                                      std::chrono::milliseconds within)
{
    const auto start = Clock::now();
    if (!bytes.empty())
        client.send(bytes);
    const auto got = client.receive_some(within);
    if (got.status != Status::eof && got.status != Status::reset)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Each way of holding a connection without finishing a request is closed
// once its time-out has passed, and not before, and at most a quarter of the
// shorter time-out after it: the sweep runs that often. Ten connections of
// each kind start 31 ms apart, across twice the sweep's interval, so that
// some of them time out just after a sweep has run: a sweep that ran half as
// often would leave those open for longer than the bound. The bound allows
// the time the test process itself was held, and 80 ms for the scheduling of
// a loaded machine.
TEST(SimLimits, UnfinishedRequestsAndIdleConnectionsAreClosedInTime)
{
    constexpr auto request = 600ms, idle = 1200ms;
    constexpr auto overshoot = request / 4;
    constexpr auto slack = 80ms;
    constexpr int per_kind = 10;
    constexpr auto apart = 31ms;
    Instrument instrument(with_limits(request, idle));
    const Bytes whole = read_request(1, 4, 0, 2);
    const struct {
        Bytes bytes;
        std::chrono::milliseconds timeout;
        const char* why;
    } cases[] = {
        {{}, idle, "connects and sends nothing"},
        {Bytes(whole.begin(), whole.begin() + 3), request, "half a header, then nothing"},
        {{0, 1, 0, 0, 0, 254, 1, 3}, request, "a header announcing the longest frame, then one byte of it"},
    };
    constexpr int kinds = static_cast<int>(std::size(cases));
    std::vector<std::optional<std::chrono::milliseconds>> after(kinds * per_kind);
    StallWatch stalls;
    {
        std::vector<std::jthread> clients;
        for (int k = 0; k < kinds; ++k)
            for (int i = 0; i < per_kind; ++i)
                clients.emplace_back([&, k, i] {
                    std::this_thread::sleep_for(apart * i);
                    RawClient client(instrument.address().text);
                    after[static_cast<std::size_t>(k * per_kind + i)] = closed_after(client, cases[k].bytes, 5s);
                });
    }
    const auto held = std::chrono::ceil<std::chrono::milliseconds>(stalls.held());
    std::chrono::milliseconds latest{};
    for (int k = 0; k < kinds; ++k)
        for (int i = 0; i < per_kind; ++i) {
            SCOPED_TRACE(std::string(cases[k].why) + ", connection " + std::to_string(i));
            const auto& closed = after[static_cast<std::size_t>(k * per_kind + i)];
            ASSERT_TRUE(closed) << "still open after 5 s";
            EXPECT_GE(*closed, cases[k].timeout - 20ms);  // the clock's grain, no more
            EXPECT_LE(*closed, cases[k].timeout + overshoot + slack + held) << "held " << held.count() << " ms";
            latest = std::max(latest, *closed - cases[k].timeout);
        }
    std::printf("closed at most %lld ms after the time-out (bound %lld ms); the process was held %lld ms\n",
                static_cast<long long>(latest.count()), static_cast<long long>((overshoot + slack).count()),
                static_cast<long long>(held.count()));
    EXPECT_TRUE(eventually([&] { return instrument.sim().connections_open() == 0; }));
    EXPECT_EQ(instrument.sim().stats().connections_cut, static_cast<std::uint64_t>(kinds * per_kind));
}

// A client that trickles a request one byte at a time is held to the time-out
// of the whole request, not of each byte.
TEST(SimLimits, ARequestTrickledByteByByteIsHeldToItsWholeTimeOut)
{
    Instrument instrument(with_limits(400ms, 60s));
    RawClient client(instrument.address().text);
    const auto start = Clock::now();
    const Bytes request = read_request(1, 4, 0, 2);
    std::size_t sent = 0;
    for (; sent < request.size() - 1; ++sent) {
        try {
            client.send(Bytes{request[sent]});
        } catch (const std::runtime_error&) {
            break;  // closed under us
        }
        if (client.receive_some(100ms).status != Status::timeout)
            break;
    }
    EXPECT_LT(sent, request.size() - 1) << "never closed";
    EXPECT_GE(Clock::now() - start, 400ms - 20ms);
    EXPECT_EQ(instrument.sim().stats().requests, 0u);
}

// A reply owed late or split is waited for whatever the time-outs: the fault
// keeps its meaning.
TEST(SimLimits, LateAndSplitRepliesOutlastTheTimeOuts)
{
    Instrument instrument(with_limits(100ms, 100ms));
    using K = sim::Step::Kind;
    instrument.sim().script({{K::late, 600, {}}, {K::split, 600, {}}});
    RawClient client(instrument.address().text);
    EXPECT_EQ(ask(client, read_request(1, 4, 0, 2), 5s).size(), 13u);  // late: a reply after 600 ms
    EXPECT_EQ(ask(client, read_request(2, 4, 0, 2), 5s).size(), 13u);  // split: both pieces, 600 ms apart
}

// A client that leaves while its late reply is pending frees the connection
// at once, not when the reply would have been due; one that sends its next
// request meanwhile has it answered after the late one.
TEST(SimLimits, AClientThatLeavesDuringALateReplyFreesItsSocketAtOnce)
{
    Instrument instrument;
    using K = sim::Step::Kind;
    instrument.sim().script({{K::late, 60'000, {}}, {K::late, 300, {}}});
    {
        RawClient client(instrument.address().text);
        client.send(read_request(1, 4, 0, 2));
        ASSERT_TRUE(eventually([&] { return instrument.sim().stats().requests == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return instrument.sim().connections_open() == 0; }, 5s))
        << "the socket waits for the 60 s timer";

    RawClient client(instrument.address().text);
    client.send(read_request(7, 4, 0, 2));
    ASSERT_TRUE(eventually([&] { return instrument.sim().stats().requests == 2; }));
    client.send(read_request(8, 4, 4, 2));  // arrives while the late reply is pending
    const auto first = client.receive_frame(5s), next = client.receive_frame(5s);
    ASSERT_EQ(first.bytes.size(), 13u);
    ASSERT_EQ(next.bytes.size(), 13u);
    EXPECT_EQ(first.bytes[1], 7);  // in order
    EXPECT_EQ(next.bytes[1], 8);
    EXPECT_EQ(value_of(next.bytes), 50.0f);
}

// With the cap full of clients that say nothing, a newcomer is served and
// the longest quiet is closed for it; a connection owed a late reply is
// never the one closed.
TEST(SimLimits, AFullCapClosesTheLongestQuietForANewcomer)
{
    constexpr std::size_t cap = 4;
    Instrument instrument(with_limits(60s, 60s, cap));
    using K = sim::Step::Kind;
    instrument.sim().script({{K::late, 1500, {}}});
    RawClient owed(instrument.address().text);  // the oldest, but owed a reply
    owed.send(read_request(1, 4, 0, 2));
    ASSERT_TRUE(eventually([&] { return instrument.sim().stats().requests == 1; }));
    std::vector<std::unique_ptr<RawClient>> quiet;
    for (std::size_t i = 1; i < cap; ++i) {
        quiet.push_back(std::make_unique<RawClient>(instrument.address().text));
        ASSERT_TRUE(eventually([&] { return instrument.sim().connections_accepted() == int(i) + 1; }));
    }
    RawClient newcomer(instrument.address().text);
    EXPECT_EQ(value_of(ask(newcomer, read_request(2, 4, 4, 2))), 50.0f);
    EXPECT_EQ(quiet.front()->receive_some(2s).status, Status::eof);   // the longest quiet, closed
    EXPECT_EQ(quiet.back()->receive_some(100ms).status, Status::timeout);  // the latest, kept
    EXPECT_EQ(owed.receive_frame(5s).bytes.size(), 13u);            // the owed reply still comes
    EXPECT_EQ(instrument.sim().stats().connections_open, static_cast<int>(cap));
}

// The program under a small limit on descriptors, flooded by clients that
// connect and never send: a host still reads its value through the library
// within a second, each time.
TEST(SimLimits, AHostStillReadsWhenIdleClientsExhaustTheDescriptors)
{
    // Another address when one is taken between its probe and the program's bind.
    Loopback address;
    std::unique_ptr<RunningProgram> started;
    for (int attempt = 0; attempt < 10 && !started; ++attempt) {
        address = random_loopback();
        started = std::make_unique<RunningProgram>(std::vector<std::string>{
            "/usr/bin/prlimit", "--nofile=128:128", "--", MARVOK_SIM_PROGRAM, "--listen", address.text, "--fpm",
            "12.5"});
        const auto ready = started->line(5s);
        if (ready)
            ASSERT_EQ(ready, "listening on " + address.text + ":502");
        else if (const auto why = started->stderr_text(1s); why.find("in use") != std::string::npos)
            started.reset();
        else
            FAIL() << "did not start: " << why;
    }
    ASSERT_TRUE(started) << "no free loopback address in 10 tries";
    RunningProgram& program = *started;
    // Twice the descriptors the process has: without a cap it would run out.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 256; ++i)
        idle.push_back(std::make_unique<RawClient>(address.text));
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        EXPECT_EQ(measure(MARVOK_MODBUS_READ_FPM, address), 12.5) << "round " << round;
        EXPECT_LT(Clock::now() - start, 1s) << "round " << round;
        idle.push_back(std::make_unique<RawClient>(address.text));  // and more keep coming
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.exit_status(5s), 0);
}

// A connection still in the place it was queued in, but active since, does
// not hide one behind it that has timed out: the sweep goes by when each was
// queued, not by when it was last active.
TEST(ConnectionWatchOrder, AnActiveConnectionAheadDoesNotHideATimedOutOne)
{
    sim::Limits limits;
    limits.idle_timeout = 80ms;
    limits.request_timeout = 0ms;
    sim::ConnectionWatch watch(limits);
    std::vector<char> closed;
    sim::ConnectionWatch::Entry ahead, behind;
    ahead.close = [&] { closed.push_back('a'); };
    behind.close = [&] { closed.push_back('b'); };
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    watch.join(ahead, t0);
    watch.join(behind, t0 + 1ms);
    ASSERT_GT(watch.requeue_after(), 5ms);
    watch.enter(ahead, sim::ConnectionWatch::Phase::idle, t0 + 5ms);  // active again, too soon to move
    watch.sweep(t0 + 82ms);  // behind has been quiet 81 ms, ahead 77 ms
    EXPECT_EQ(closed, std::vector<char>{'b'});
    EXPECT_EQ(watch.size(), 1u);
    watch.sweep(t0 + 85ms);
    EXPECT_EQ(closed, (std::vector<char>{'b', 'a'}));
    watch.leave(ahead);
    watch.leave(behind);
}

// The watch keeps its queue in place and reorders it lazily, yet over many
// random runs of joins, leaves, changes of phase, evictions and sweeps a
// sweep closes exactly the connections past their time-outs, and an
// eviction takes a connection that owes nothing and has been quiet, to
// within the watch's stated lag, at least as long as any other. The lag is
// worked out here from what the watch promises (an eighth of the shorter
// time-out, at most 100 ms), and half the runs have time-outs past 800 ms,
// where the 100 ms is what holds.
TEST(ConnectionWatchOrder, SweepsExactlyAndEvictsTheLongestQuiet)
{
    using Watch = sim::ConnectionWatch;
    using Phase = Watch::Phase;
    const std::array<Phase, 3> phases{Phase::idle, Phase::request, Phase::owed};
    std::mt19937 random(20261212);
    const auto timeout = [&] {
        return std::chrono::milliseconds(random() % 2 ? 8 + random() % 200 : 800 + random() % 2'200);
    };
    for (int run = 0; run < 1000; ++run) {
        sim::Limits limits;
        limits.idle_timeout = timeout();
        limits.request_timeout = random() % 2 ? 0ms : timeout();
        const auto shortest = limits.request_timeout.count() > 0
                                  ? std::min(limits.idle_timeout, limits.request_timeout)
                                  : limits.idle_timeout;
        const Clock::duration lag = std::min<Clock::duration>(100ms, Clock::duration(shortest) / 8);
        Watch watch(limits);
        const int count = 1 + static_cast<int>(random() % 12);
        std::vector<Watch::Entry> entries(static_cast<std::size_t>(count));
        std::vector<int> closed;
        for (int id = 0; id < count; ++id)
            entries[static_cast<std::size_t>(id)].close = [&closed, id] { closed.push_back(id); };
        struct Kept {
            bool listed = false;
            Phase phase = Phase::idle;
            Clock::time_point since{};
        };
        std::vector<Kept> kept(static_cast<std::size_t>(count));  // the reference
        const auto expired = [&](const Kept& k, Clock::time_point now) {
            const auto timeout = k.phase == Phase::idle      ? limits.idle_timeout
                                 : k.phase == Phase::request ? limits.request_timeout
                                                             : std::chrono::milliseconds(0);
            return k.listed && timeout.count() > 0 && now - k.since >= timeout;
        };
        const auto listed = [&] { return std::count_if(kept.begin(), kept.end(), [](const Kept& k) { return k.listed; }); };
        auto now = Clock::time_point{} + std::chrono::hours(1);
        for (int step = 0; step < 400; ++step) {
            // Mostly steps shorter than the watch's lag, now and then long
            // ones that carry connections past their time-outs.
            now += std::chrono::microseconds(random() % 8 == 0 ? random() % 100'000 : random() % 3'000);
            const int id = static_cast<int>(random() % static_cast<unsigned>(count));
            auto& entry = entries[static_cast<std::size_t>(id)];
            auto& k = kept[static_cast<std::size_t>(id)];
            closed.clear();
            switch (random() % 6) {
            case 0:
                if (!k.listed) {
                    watch.join(entry, now);
                    k = {true, Phase::idle, now};
                }
                break;
            case 1:
                watch.leave(entry);
                k.listed = false;
                break;
            case 2:
            case 3: {
                const Phase phase = phases[random() % phases.size()];
                watch.enter(entry, phase, now);
                k.phase = phase;
                k.since = now;
                break;
            }
            case 4: {
                std::optional<Clock::time_point> quietest;
                for (const auto& other : kept)
                    if (other.listed && other.phase != Phase::owed)
                        quietest = std::min(quietest.value_or(other.since), other.since);
                ASSERT_EQ(watch.evict_one(), quietest.has_value()) << "run " << run << ", step " << step;
                if (quietest) {
                    ASSERT_EQ(closed.size(), 1u);
                    auto& victim = kept[static_cast<std::size_t>(closed[0])];
                    EXPECT_TRUE(victim.listed);
                    EXPECT_NE(victim.phase, Phase::owed);
                    EXPECT_LT(victim.since, *quietest + lag) << "run " << run << ", step " << step;
                    victim.listed = false;
                }
                break;
            }
            case 5: {
                std::vector<int> due;
                for (int i = 0; i < count; ++i)
                    if (expired(kept[static_cast<std::size_t>(i)], now))
                        due.push_back(i);
                watch.sweep(now);
                std::sort(closed.begin(), closed.end());
                ASSERT_EQ(closed, due) << "run " << run << ", step " << step;
                for (const int i : due)
                    kept[static_cast<std::size_t>(i)].listed = false;
                break;
            }
            }
            ASSERT_EQ(static_cast<long>(watch.size()), listed()) << "run " << run << ", step " << step;
        }
        for (auto& entry : entries)
            watch.leave(entry);
        EXPECT_EQ(watch.size(), 0u);
    }
}

}  // namespace
}  // namespace marvok::test
