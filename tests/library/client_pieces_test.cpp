// Replies in pieces, as a property: an instrument cuts its reply at every
// place (1 to 12 bytes) into two or three pieces, with pauses of 0, 50, 300,
// 3,500 and 5,000 ms between them, on the first exchange only, on both, or
// after the first exchange has already given up (a late reply). Every call
// must give the instrument's value or 99998.0, never anything else, and must
// give the value whenever a reply the client may take comes whole within
// its wait. Each case runs in a process of its own (the library's calls run
// one after another within a process), many at a time, each against its own
// instrument on its own loopback address. The client's retry must come when
// its first wait ends, on the same connection. A case the machine held back
// (its process, or its instrument's pieces, late), or whose retry came late,
// is run again after the others with fewer at once, where a late retry
// fails; the share still held back after that is bounded. A fault that
// moves every case cannot hide among them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "instrument.h"
#include "library.h"
#include "marvok.h"
#include "stall_watch.h"

namespace {

using namespace std::chrono_literals;
using marvok::test::PiecewiseInstrument;
using Clock = std::chrono::steady_clock;
using Plan = PiecewiseInstrument::Plan;

constexpr float VALUE = 12345.678f;  // four different bytes, none of them a header byte
constexpr double NO_REPLY = MARVOK_RESULT_NO_REPLY;
constexpr int REPLY_LENGTH = 13;
constexpr std::array<int, 5> GAPS_MS = {0, 50, 300, 3500, 5000};
// A late reply starts this long after its request: after the first wait
// has given up, well inside the retry's.
constexpr int LATE_MS = 4250;
// How far the client's waits may end from where they would on an idle
// machine before a case counts as too close to call; a call may then give
// either answer, both sound.
constexpr int MARGIN_MS = 200;
// A piece sent this much later than planned, or a case's process held this
// long, means the machine held a thread back: that case is run again. A
// shorter hold of the process is within the margin above.
constexpr auto TIMING_SLACK = 100ms;
constexpr auto HOLD_SLACK = 150ms;
constexpr int WAIT_MS = 4000;
// When the client's retry may reach the instrument, from the first
// request's arrival: its wait, then what a busy machine adds to the client's
// turn, and the time the case's process was held (measured in it). A retry
// later than that sets the case aside for another run, where it must come
// in time.
constexpr auto RETRY_EARLIEST = std::chrono::milliseconds(WAIT_MS) - 10ms;
std::chrono::nanoseconds retry_latest(std::int64_t held_ns)
{
    return std::chrono::milliseconds(WAIT_MS) + TIMING_SLACK + std::chrono::nanoseconds(held_ns);
}
// Cases running at once, each a process of its own: all of them first, then
// those set aside, twice, with fewer at once, where a late retry fails.
constexpr std::array<std::size_t, 3> AT_ONCE = {40, 20, 10};
// At most this share stays unjudged after the last run: a machine that holds
// back more proves too little.
constexpr double MOST_UNJUDGED = 0.05;
constexpr auto RUN_LIMIT = 100s;

enum class When { first, both, late };

struct Case {
    When when;
    Plan first, second;  // how requests 1 and 2 are answered
    std::string name;
};

std::string describe(const Plan& plan)
{
    if (plan.empty())
        return "never";
    std::string text;
    for (const auto& piece : plan)
        text += "+" + std::to_string(piece.after.count()) + "ms:" + std::to_string(piece.end) + " ";
    return text;
}

// The reply cut at `ends` (the last end is 13), the first piece `start`
// after the request, each later one after its gap.
Plan cut(int start, const std::vector<std::size_t>& ends, const std::vector<int>& gaps)
{
    Plan plan{{ends[0], std::chrono::milliseconds(start)}};
    for (std::size_t i = 1; i < ends.size(); ++i)
        plan.push_back({ends[i], std::chrono::milliseconds(gaps[i - 1])});
    return plan;
}

Case make_case(When when, const std::vector<std::size_t>& ends, const std::vector<int>& gaps)
{
    Case c{when, {}, {}, {}};
    const Plan whole{{static_cast<std::size_t>(REPLY_LENGTH), 0ms}};
    switch (when) {
    case When::first: c.first = cut(0, ends, gaps); c.second = whole; break;
    case When::both: c.first = c.second = cut(0, ends, gaps); break;
    case When::late: c.first = cut(LATE_MS, ends, gaps); break;  // the retry's request is never answered
    }
    c.name = "first " + describe(c.first) + "/ second " + describe(c.second);
    return c;
}

// Every cut into two pieces with every gap; every cut into three pieces,
// the pairs of gaps taken in turn so that each pair comes up.
std::vector<Case> cases(When when, int pieces)
{
    std::vector<Case> out;
    if (pieces == 2) {
        for (std::size_t at = 1; at < REPLY_LENGTH; ++at)
            for (int gap : GAPS_MS)
                out.push_back(make_case(when, {at, REPLY_LENGTH}, {gap}));
        return out;
    }
    int i = 0;
    for (std::size_t a = 1; a < REPLY_LENGTH; ++a)
        for (std::size_t b = a + 1; b < REPLY_LENGTH; ++b, ++i) {
            const int pair = i * 11 % 25;  // 11 and 25 share no factor: all 25 pairs in 25 cuts
            out.push_back(make_case(when, {a, b, REPLY_LENGTH},
                                    {GAPS_MS[static_cast<std::size_t>(pair / 5)],
                                     GAPS_MS[static_cast<std::size_t>(pair % 5)]}));
        }
    return out;
}

struct Outcome {
    bool value;
    int requests;  // that reach the instrument: 1, or 2 when the first wait gave up
    bool operator==(const Outcome&) const = default;
};

// What a sound client does, on a machine without delays, when its waits end
// `shift` ms later than 4 s and 8 s after the first request. The instrument
// answers request 2 once reply 1 is out and request 2 has come.
Outcome expected(const Case& c, int shift)
{
    const int first_gave_up = WAIT_MS + shift, second_gave_up = 2 * WAIT_MS + shift;
    int start = 0, end = 0;
    for (const auto& piece : c.first) {
        end += static_cast<int>(piece.after.count());
        if (&piece == &c.first.front())
            start = end;
    }
    const bool silent = c.first.empty();
    if (!silent && end <= first_gave_up)
        return {true, 1};
    const int requests = 2;
    if (!silent && start > first_gave_up)
        return {end <= second_gave_up, requests};  // the retry takes the late reply
    // The retry drops what is left of reply 1 and waits for reply 2.
    if (c.second.empty())
        return {false, requests};
    int second_end = std::max(silent ? 0 : end, first_gave_up);
    for (const auto& piece : c.second)
        second_end += static_cast<int>(piece.after.count());
    return {second_end <= second_gave_up, requests};
}

// What a case's process reports back through shared memory.
struct Report {
    int finished;
    double result;
    int requests;              // that reached the instrument
    int connections;           // that the instrument accepted
    long balance;              // socket-library starts less stops
    std::int64_t lateness_ns;  // of the instrument's pieces, at most
    std::int64_t between_ns;   // from request 1's arrival to request 2's
    std::int64_t held_ns;      // the longest the case's process was held during the call
    char error[160];
};

void run_case(const Case& c, Report& report)
{
    report = {};
    try {
        {
            // A coarse tick: forty processes watch at once.
            marvok::test::StallWatch stalls(5ms);
            PiecewiseInstrument instrument({c.first, c.second}, VALUE);
            const long balance = marvok::test::started_minus_stopped();
            stalls.reset();
            report.result = marvok::test::measure(MARVOK_MODBUS_READ_F, instrument.address());
            report.held_ns = std::chrono::nanoseconds(stalls.held()).count();
            report.balance = marvok::test::started_minus_stopped() - balance;
            report.requests = instrument.requests();
            report.connections = instrument.connections();
            report.lateness_ns = instrument.lateness().count();
            report.between_ns = instrument.between_requests().count();
        }  // the instrument stops here, at once
        report.finished = 1;
    } catch (const std::exception& e) {
        std::snprintf(report.error, sizeof report.error, "%s", e.what());
    }
}

// Runs the cases `which` of `all`, each in a process of its own, `at_once`
// at a time, each writing its report into the shared `reports`. A launcher
// process forks the cases. It is forked while this process has no other
// thread, and has none itself, so every case starts from a clean copy (a
// fork copies only the forking thread, and locks that another thread held
// would stay held in the copy). False when they did not all end in time.
bool run_cases(const std::vector<Case>& all, const std::vector<std::size_t>& which, std::size_t at_once,
               Report* reports)
{
    const auto started = Clock::now();
    std::fflush(nullptr);
    const pid_t launcher = fork();
    if (launcher < 0)
        return false;
    if (launcher == 0) {
        setpgid(0, 0);  // one group with its cases, so that all can be stopped at once
        std::size_t next = 0, running = 0;
        while (next < which.size() || running > 0) {
            if (next < which.size() && running < at_once) {
                const pid_t pid = fork();
                if (pid == 0) {
                    run_case(all[which[next]], reports[which[next]]);
                    _exit(0);
                }
                if (pid > 0)
                    ++running;
                ++next;
                continue;
            }
            if (wait(nullptr) > 0)
                --running;
        }
        _exit(0);
    }
    setpgid(launcher, launcher);
    bool finished = false;
    while (!finished && Clock::now() - started < RUN_LIMIT) {
        finished = waitpid(launcher, nullptr, WNOHANG) == launcher;
        if (!finished)
            std::this_thread::sleep_for(5ms);
    }
    if (!finished) {
        kill(-launcher, SIGKILL);
        waitpid(launcher, nullptr, 0);
    }
    return finished;
}

// The machine held the case back: its process, or its instrument's pieces.
bool held_back(const Report& r)
{
    return std::chrono::nanoseconds(r.held_ns) > HOLD_SLACK ||
           std::chrono::nanoseconds(r.lateness_ns) > TIMING_SLACK;
}

// The retry came later than a busy machine explains.
bool retry_late(const Report& r)
{
    return r.requests >= 2 && std::chrono::nanoseconds(r.between_ns) > retry_latest(r.held_ns);
}

struct Group {
    When when;
    int pieces;
    const char* name;
};

void PrintTo(const Group& g, std::ostream* out) { *out << g.name; }

class RepliesInPieces : public ::testing::TestWithParam<Group> {};

TEST_P(RepliesInPieces, GiveTheValueOrNoReplyAndTheValueWhenTheyComeWithinTheWait)
{
    const auto all = cases(GetParam().when, GetParam().pieces);
    const std::size_t bytes = all.size() * sizeof(Report);
    void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* reports = static_cast<Report*>(shared);
    std::memset(reports, 0, bytes);

    const auto started = Clock::now();
    std::vector<std::size_t> run(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        run[i] = i;
    // Set aside after the first run: held back by the machine, or a retry
    // later than it explains; after a later run, held back only.
    std::size_t set_aside = 0;
    for (std::size_t round = 0; round < AT_ONCE.size() && !run.empty(); ++round) {
        EXPECT_TRUE(run_cases(all, run, AT_ONCE[round], reports))
            << "cases still running after " << std::chrono::duration_cast<std::chrono::seconds>(RUN_LIMIT).count()
            << " s";
        std::vector<std::size_t> again;
        for (const std::size_t i : run)
            if (reports[i].finished && (held_back(reports[i]) || (round == 0 && retry_late(reports[i]))))
                again.push_back(i);
        if (round == 0)
            set_aside = again.size();
        if (round + 1 < AT_ONCE.size())
            run = std::move(again);
    }

    int values = 0, no_replies = 0, near_edge = 0, unjudged = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        const Report& r = reports[i];
        if (!r.finished) {
            ADD_FAILURE() << c.name << ": did not finish " << r.error;
            continue;
        }
        const bool is_value = std::bit_cast<std::uint64_t>(r.result) ==
                              std::bit_cast<std::uint64_t>(static_cast<double>(VALUE));
        // Never a number that no instrument sent.
        EXPECT_TRUE(is_value || r.result == NO_REPLY) << c.name << ": " << r.result;
        const auto result = [&] { return std::string(is_value ? "the value" : std::to_string(r.result)); };
        EXPECT_EQ(r.balance, 0) << c.name << ": each start has its stop";
        // Both exchanges on one connection: a client that reconnects for its
        // retry breaks the instrument's order.
        EXPECT_EQ(r.connections, 1) << c.name << ": gave " << result();
        (is_value ? values : no_replies) += 1;

        if (held_back(r)) {
            ++unjudged;  // either answer is sound; the checks above hold regardless
            continue;
        }
        // The retry goes out when the first wait ends, not before, and not
        // later than a busy machine explains.
        if (r.requests >= 2) {
            EXPECT_GE(std::chrono::nanoseconds(r.between_ns), RETRY_EARLIEST) << c.name << ": retry too early";
            EXPECT_LE(std::chrono::nanoseconds(r.between_ns), retry_latest(r.held_ns))
                << c.name << ": the retry came " << r.between_ns / 1'000'000 << " ms after the first request";
        }
        const Outcome early = expected(c, -MARGIN_MS), ideal = expected(c, 0), late = expected(c, MARGIN_MS);
        if (early.value == late.value) {
            EXPECT_EQ(is_value, ideal.value) << c.name << ": gave " << result() << "; the value is due "
                                             << (ideal.value ? "" : "not ")
                                             << "whenever the reply the client may take comes within its wait";
        } else {
            ++near_edge;
        }
        // One request when the first exchange gathers the whole reply, two
        // when it gave up: a wait measured per piece would show here.
        if (early.requests == late.requests) {
            EXPECT_EQ(r.requests, ideal.requests) << c.name << ": gave " << result();
        }
    }
    const auto took = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%zu cases in %.1f s: %d values, %d no replies; %d near a wait's end; %zu set aside and run "
                "again, %d still held back after the last run\n",
                all.size(), took, values, no_replies, near_edge, set_aside, unjudged);
    EXPECT_LE(static_cast<double>(unjudged), MOST_UNJUDGED * static_cast<double>(all.size()))
        << unjudged << " cases held back twice: too few were judged";
    munmap(shared, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, RepliesInPieces,
    ::testing::Values(
        // the first reply in pieces, the retry's whole
        Group{When::first, 2, "FirstInTwo"}, Group{When::first, 3, "FirstInThree"},
        // every reply in pieces: after the first gave up, the retry drops
        // the first's rest and gathers its own
        Group{When::both, 2, "BothInTwo"}, Group{When::both, 3, "BothInThree"},
        // the first reply starts after its wait: the retry gathers it
        Group{When::late, 2, "LateInTwo"}, Group{When::late, 3, "LateInThree"}),
    [](const ::testing::TestParamInfo<Group>& info) { return std::string(info.param.name); });

}  // namespace
