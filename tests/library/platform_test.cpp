// What the library owes the process it is loaded into: no SIGPIPE, correct
// waits however many descriptors the host holds, no descriptor or start-up
// leak, and waits that signals do not cut short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "instrument.h"
#include "library.h"
#include "unanswered.h"
#include "steps.h"
#include "loopback.h"
#include "marvok.h"
#include "modbus.h"

namespace {

using namespace std::chrono_literals;
using marvok::test::Instrument;
using marvok::test::Kind;
using marvok::test::open_descriptors;
using marvok::test::step;
using Clock = std::chrono::steady_clock;

double read_f(const marvok::test::Loopback& at, short delay = 0)
{
    const auto& p = at.parts;
    return MARVOK_MODBUS_READ_F(p[0], p[1], p[2], p[3], delay);
}

TEST(Host, ResetConnectionDoesNotRaiseSigpipe)
{
    // The retry's send hits the reset connection (EPIPE). With SIGPIPE at its
    // default action, a raised signal would end this process.
    struct sigaction previous {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &previous);
    Instrument instrument;
    for (int i = 0; i < 5; ++i) {
        instrument.sim().script({step(Kind::reset)});
        EXPECT_EQ(read_f(instrument.address()), 99998.0);
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(Host, HoldingMoreThan1024DescriptorsStillReadsCorrectly)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = 2048;
    if (limit.rlim_cur < wanted) {
        ASSERT_GE(limit.rlim_max, wanted) << "the hard descriptor limit is below " << wanted;
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    std::vector<int> held;
    while (held.empty() || held.back() < 1500) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    Instrument instrument;
    instrument.sim().set_f(123.5f);
    // The client's socket now has a number above FD_SETSIZE; a select-based
    // wait would write outside its fd_set.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_f(instrument.address()), 123.5);
    instrument.sim().script({step(Kind::silent), step(Kind::exception)});
    EXPECT_EQ(read_f(instrument.address()), 99998.0);
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Host, ManyMixedCallsLeakNoDescriptorAndBalanceStarts)
{
    Instrument good;
    good.sim().set_f(1.5f);
    Instrument faulty;
    faulty.sim().set_f(2.0f);
    marvok::test::RefusingAddress nobody;
    const int descriptors = open_descriptors();
    const net_counters before = net_get_counters();
    int calls = 0;
    for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(read_f(good.address()), 1.5);
        EXPECT_EQ(read_f(nobody.address()), 99999.0);
        EXPECT_EQ(MARVOK_MODBUS_READ_FPM(300, 0, 0, 1, 0), 99999.0);
        faulty.sim().script({step(Kind::exception), step(Kind::close)});
        EXPECT_EQ(read_f(faulty.address()), 99998.0);
        faulty.sim().script({step(Kind::close)});
        EXPECT_EQ(read_f(faulty.address()), 99998.0);
        faulty.sim().script({step(Kind::exception)});
        EXPECT_EQ(read_f(faulty.address()), 2.0);  // the retry succeeds
        calls += 6;
    }
    const net_counters after = net_get_counters();
    // The instruments' ends of the connections live in this process too.
    for (int i = 0; i < 200 && good.sim().connections_open() + faulty.sim().connections_open() > 0;
         ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(after.startups - before.startups, after.cleanups - before.cleanups);
    EXPECT_GT(after.startups - before.startups, 0);
    std::printf("%d calls: %ld starts, %ld stops\n", calls, after.startups - before.startups,
                after.cleanups - before.cleanups);
}

TEST(Host, CallsFromFourThreadsAtOnceEachGetTheirOwnInstrumentsResult)
{
    // Hosts that call from a thread per instrument: the calls run one after
    // another, so no call takes another's reply, closes another's socket or
    // waits on it for ever.
    struct Line {
        const char* fault;  // of the thread's instrument; null: a refused address
        float fpm, f;
        double expected_fpm, expected_f;  // 0: the instrument's value
    };
    const Line lines[] = {
        {"none", 11.5f, 21.5f, 0, 0},
        {"first-exception", 12.5f, 22.5f, 0, 0},  // the retry's value
        {"split:30", 13.5f, 23.5f, 0, 0},         // gathered in one wait
        {"close", 14.5f, 24.5f, 99998.0, 99998.0},
        {nullptr, 0, 0, 99999.0, 99999.0},
    };
    std::vector<std::unique_ptr<Instrument>> instruments;
    std::vector<marvok::test::Loopback> addresses;
    marvok::test::RefusingAddress nobody;
    for (const Line& line : lines) {
        if (!line.fault) {
            instruments.push_back(nullptr);
            addresses.push_back(nobody.address());
            continue;
        }
        marvok::sim::Options options;
        options.fault = *marvok::sim::parse_fault(line.fault);
        options.fpm = line.fpm;
        options.f = line.f;
        options.log_requests = false;
        instruments.push_back(std::make_unique<Instrument>(options));
        addresses.push_back(instruments.back()->address());
    }
    const int descriptors = open_descriptors();
    const net_counters before = net_get_counters();

    constexpr int calls = 8;
    constexpr std::size_t threads = 4;
    std::vector<std::vector<std::string>> wrong(threads);
    {
        std::vector<std::jthread> callers;
        for (std::size_t t = 0; t < threads; ++t)
            callers.emplace_back([&, t] {
                for (int i = 0; i < calls; ++i) {
                    // Each thread has its own instrument; the last thread
                    // turns between the two that fail.
                    const std::size_t at = t + 1 == threads ? t + static_cast<std::size_t>(i % 2) : t;
                    const Line& line = lines[at];
                    const auto& p = addresses[at].parts;
                    const bool fpm = i % 2 == 0;
                    const double got = fpm ? MARVOK_MODBUS_READ_FPM(p[0], p[1], p[2], p[3], 0)
                                           : MARVOK_MODBUS_READ_F(p[0], p[1], p[2], p[3], 0);
                    const double sentinel = fpm ? line.expected_fpm : line.expected_f;
                    const double want = sentinel != 0 ? sentinel : fpm ? line.fpm : line.f;
                    if (got != want)
                        wrong[t].push_back(std::string(fpm ? "FPM " : "F ") + std::to_string(got) + " from " +
                                           addresses[at].text + ", not " + std::to_string(want));
                }
            });
    }  // joined here; a call that hung would hold the test until its time-out
    for (std::size_t t = 0; t < threads; ++t)
        EXPECT_TRUE(wrong[t].empty()) << "thread " << t << ": " << wrong[t].front();

    const net_counters after = net_get_counters();
    const auto open_anywhere = [&] {
        int open = 0;
        for (const auto& instrument : instruments)
            open += instrument ? instrument->sim().connections_open() : 0;
        return open;
    };
    for (int i = 0; i < 400 && open_anywhere() > 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(open_descriptors(), descriptors) << "a socket was left open";
    EXPECT_EQ(after.startups - before.startups, after.cleanups - before.cleanups);
}

// The promise in marvok.h that calls from several threads run one after
// another, seen where it matters, at the instruments: four threads call at
// once, each its own instrument, which holds each reply 30 ms. Each
// exchange, from its request's arrival to its reply's going out, lies within
// its call's connection, so no two of them may overlap in time.
TEST(Host, CallsFromFourThreadsAtOnceRunOneAfterAnother)
{
    using marvok::test::PiecewiseInstrument;
    constexpr std::size_t threads = 4;
    constexpr int calls = 3;
    constexpr float value = 61.25f;
    const PiecewiseInstrument::Plan held_reply{{13, 30ms}};
    std::vector<std::unique_ptr<PiecewiseInstrument>> instruments;
    for (std::size_t t = 0; t < threads; ++t)
        instruments.push_back(std::make_unique<PiecewiseInstrument>(
            std::vector<PiecewiseInstrument::Plan>(calls, held_reply), value));
    {
        std::vector<std::jthread> callers;
        for (std::size_t t = 0; t < threads; ++t)
            callers.emplace_back([&, t] {
                const auto& p = instruments[t]->address().parts;
                for (int i = 0; i < calls; ++i)
                    EXPECT_EQ(MARVOK_MODBUS_READ_F(p[0], p[1], p[2], p[3], 0), value) << "thread " << t;
            });
    }
    std::vector<PiecewiseInstrument::Exchange> all;
    for (const auto& instrument : instruments) {
        const auto seen = instrument->exchanges();
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(calls));
        all.insert(all.end(), seen.begin(), seen.end());
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_GE(all[i].arrived, all[i - 1].replied)
            << "exchange " << i << " began "
            << std::chrono::duration<double, std::milli>(all[i - 1].replied - all[i].arrived).count()
            << " ms before the one before it had its reply";
}

TEST(ConnectTimeouts, AnUnansweredAddressIsGivenUpAfterAbout21Seconds)
{
    // The product's own limit (a build with a short one tests the rest):
    // as long as Windows' connect takes, not the kernel's two minutes.
    marvok::test::UnansweredAddress silent;
    const auto before = Clock::now();
    EXPECT_EQ(marvok::test::open_on(silent.address()), 1);
    const auto took = Clock::now() - before;
    EXPECT_GE(took, 21s);
    EXPECT_LT(took, 23s);
}

void on_alarm(int) {}

TEST(Host, SignalsDoNotCutTheWaitsShort)
{
    // A host with an interval timer: every wait must still take its full time.
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART: calls see EINTR
    sigaction(SIGALRM, &action, nullptr);
    itimerval every_5ms{{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every_5ms, nullptr);

    Instrument instrument;
    instrument.sim().set_f(9.0f);
    const auto before = Clock::now();
    const double value = read_f(instrument.address(), 300);
    const auto took = Clock::now() - before;
    instrument.sim().script({step(Kind::late, 250)});
    const double late = read_f(instrument.address());

    // The no-op handler stays installed: an alarm raised just before the
    // timer stops can still be delivered afterwards (valgrind holds signals
    // back for a while), and the default action would end the test program.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_EQ(value, 9.0);
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(late, 9.0) << "a reply after 250 ms is inside the 4 s wait";
}

}  // namespace
