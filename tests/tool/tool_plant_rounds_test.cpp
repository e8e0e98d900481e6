// marvok-read's plant rounds in time: on the grid, skipping the slots an
// overrun covered; the progress line on a terminal only; and Ctrl-C or
// SIGTERM ending a run with every row so far and the summary.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "loopback.h"
#include "sim/serving/simulator.h"
#include "steps.h"
#include "timed_tries.h"
#include "tool_plant_support.h"
#include "tool_support.h"

namespace {

using namespace std::chrono_literals;
using namespace marvok::test::tool_plant;
using marvok::test::Child;
using marvok::test::describe;
using marvok::test::lines_of;
using marvok::test::ProcessResult;
using marvok::test::row_times;
using marvok::test::run_read;
using Kind = marvok::sim::Step::Kind;

// Rounds of three instruments start on the grid: 0.5 s apart, though each
// round takes 0.3 s; within a round the reads follow one another.
TEST(ToolPlantRounds, RoundsFollowTheGrid)
{
    Block block({instrument, instrument, instrument});
    marvok::test::in_up_to_three_tries([&] {
        const ProcessResult r = run_read({block.address(0) + "-" + block.address(2), "--measure", "fpm",
                                          "--csv", "--count", "3", "--every", "0.5"});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_GE(r.elapsed, 1300ms) << describe(r);
        EXPECT_LE(r.elapsed, 1800ms) << describe(r);
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 10u) << describe(r);
        const auto times = row_times(lines);
        for (std::size_t round = 1; round < 3; ++round) {
            const auto gap = times[round * 3] - times[(round - 1) * 3];
            EXPECT_GE(gap, 450ms) << lines[round * 3 + 1];
            EXPECT_LE(gap, 600ms) << lines[round * 3 + 1];
        }
        for (std::size_t i = 1; i < 3; ++i)
            EXPECT_GE(times[i] - times[i - 1], 90ms) << "reads overlapped: " << lines[i + 1];
        EXPECT_LE(times[6] - times[0], 1100ms) << "the grid drifted";
    });
}

// A round that overruns its period is followed by the next at once, and
// the slots it covered are skipped, not made up: with a first read of about
// 1.1 s and a period of 0.5 s, rounds start at 0, about 1.2, 1.5 and 2.0 s
// (made up, they would start at 1.2, 1.4 and 1.6 s).
TEST(ToolPlantRounds, OverrunSkipsMissedSlots)
{
    Block block({instrument, instrument});
    marvok::test::in_up_to_three_tries([&] {
        block.sim(0).script({marvok::test::step(Kind::late, 1000)});
        const ProcessResult r = run_read({block.address(0), block.address(1), "--measure", "fpm",
                                          "--csv", "--count", "4", "--every", "0.5"});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 9u) << describe(r);
        const auto times = row_times(lines);
        std::vector<std::chrono::milliseconds> starts;  // of each round, two rows apiece
        for (std::size_t round = 0; round < 4; ++round)
            starts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[round * 2] - times[0]));
        EXPECT_GE(starts[1], 1100ms) << r.out;
        EXPECT_LE(starts[1], 1350ms) << r.out;
        EXPECT_GE(starts[2], 1480ms) << r.out;
        EXPECT_LE(starts[2], 1600ms) << r.out;
        EXPECT_GE(starts[3], 1980ms) << r.out;
        EXPECT_LE(starts[3], 2100ms) << r.out;
    });
}

struct ProgressCase {
    bool terminal;                   // run on a pseudo-terminal
    std::vector<std::string> extra;  // more arguments
    bool shown;
};

void PrintTo(const ProgressCase& c, std::ostream* out)
{
    *out << (c.terminal ? "terminal " : "pipe ") << ::testing::PrintToString(c.extra);
}

class ToolProgress : public ::testing::TestWithParam<ProgressCase> {};

// The progress line is for a terminal only, rewritten in place with "\r";
// in a pipe or with --quiet nothing of it appears.
TEST_P(ToolProgress, OnlyOnATerminal)
{
    const ProgressCase& c = GetParam();
    Block block({refusing, refusing});
    std::vector<std::string> args{MARVOK_READ_PROGRAM, block.address(0), block.address(1), "--count",
                                  "2",  "--every", "0.2", "--csv", "--library", MARVOK_LIBRARY};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    if (c.terminal) {
        // script(1) runs the command on a pseudo-terminal; stdout and stderr
        // both arrive on its stdout.
        std::string command;
        for (const std::string& a : args)
            command += (command.empty() ? "'" : " '") + a + "'";
        args = {"script", "--quiet", "--return", "--command", command, "/dev/null"};
    }
    const ProcessResult r = marvok::test::run_process(args, 30s);
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    const std::string shown = r.out + r.err;
    EXPECT_EQ(shown.find("\rround 2/2: 2/2 instruments, 2 no connection") != std::string::npos, c.shown)
        << describe(r);
    if (!c.shown) {
        EXPECT_EQ(shown.find("round "), std::string::npos) << describe(r);
    }
    // Rows stay whole: the line is cleared before each one, so what is left
    // visible after the last carriage return is the row alone.
    const std::regex row(R"(\d{4}-\d\d-\d\dT[\d:.]+Z,[\d.]+,,,no connection)");
    for (std::string line : lines_of(shown)) {
        if (line.find(",no connection") == std::string::npos)
            continue;
        if (line.back() == '\r')
            line.pop_back();
        const std::string visible = line.substr(line.rfind('\r') + 1);
        EXPECT_TRUE(std::regex_match(visible, row)) << ::testing::PrintToString(line);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolProgress,
                         ::testing::Values(ProgressCase{false, {}, false},         // piped
                                           ProgressCase{true, {}, true},           // a terminal
                                           ProgressCase{true, {"--quiet"}, false}  // silenced
                                           ));

struct StopCase {
    int signal;
    double every;            // seconds between rounds
    std::size_t rows_first;  // rows written before the signal is sent
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << strsignal(c.signal) << " every " << c.every << " s after " << c.rows_first << " rows";
}

class ToolStop : public ::testing::TestWithParam<StopCase> {};

// Ctrl-C (or SIGTERM) in a long poll, during a round or in the wait between
// rounds: the run ends promptly with every row so far whole on stdout, the
// summary counts exactly those rows, and the status says the run was cut
// short (128 + the signal, as a shell reports it), not how the rows went.
TEST_P(ToolStop, EndsWithRowsSoFarAndSummary)
{
    const StopCase& c = GetParam();
    Block block({instrument, instrument, refusing});
    Child child({block.address(0) + "-" + block.address(2), "--measure", "fpm", "--csv", "--count",
                 "1000", "--every", std::to_string(c.every)});
    ASSERT_TRUE(child.wait_for_lines(1 + c.rows_first, 10s)) << child.out() << child.err();
    child.signal(c.signal);
    const Child::Ended ended = child.wait(5s);
    ASSERT_FALSE(ended.timed_out) << child.out() << child.err();
    EXPECT_EQ(ended.exit_code, 128 + c.signal) << child.err();
    EXPECT_LE(ended.after, 400ms) << "not prompt";

    const std::string out = child.out();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "a row cut short:\n" << out;
    const auto rows = lines_of(out);
    std::map<std::string, int> per_address;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto cells = fields(rows[i], ',');
        ASSERT_EQ(cells.size(), 4u) << rows[i];
        ++per_address[cells[1]];
    }
    const std::string err = child.err();
    EXPECT_NE(err.find("stopping after the read under way"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(summary: \d+ of 1000 rounds, interrupted\n)")))
        << err;
    auto table = summary_of(err);
    ASSERT_EQ(table.size(), 3u) << err;
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(table[block.address(i)]["reads"], std::to_string(per_address[block.address(i)]))
            << block.address(i) << "\n" << out << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolStop,
    ::testing::Values(StopCase{SIGINT, 0.4, 4},    // in the second round
                      StopCase{SIGTERM, 0.4, 4},   // SIGTERM alike
                      StopCase{SIGINT, 30.0, 3}),  // waiting for the next round
    [](const ::testing::TestParamInfo<StopCase>& info) {
        return std::string(info.param.signal == SIGINT ? "Int" : "Term") +
               (info.param.every > 1 ? "Waiting" : "Reading");
    });

// A read cannot be cut short, so Ctrl-C lets the instrument being read
// finish, both measurements, and prints its row, then exits with 130 though
// every read succeeded; a second Ctrl-C stops at once. A single instrument
// gets the summary too once interrupted.
TEST(ToolStopSlowRead, FirstFinishesTheRowSecondStopsAtOnce)
{
    for (const int presses : {1, 2}) {
        SCOPED_TRACE(std::to_string(presses) + " Ctrl-C");
        Block block({with_fault("late:800")});
        Child child({block.address(0), "--count", "5"});
        const auto begun = std::chrono::steady_clock::now();
        while (block.sim(0).requests().empty() && std::chrono::steady_clock::now() - begun < 5s)
            std::this_thread::sleep_for(10ms);
        child.signal(SIGINT);
        if (presses == 2) {
            std::this_thread::sleep_for(100ms);
            child.signal(SIGINT);
        }
        const Child::Ended ended = child.wait(5s);
        ASSERT_FALSE(ended.timed_out) << child.out() << child.err();
        if (presses == 1) {
            EXPECT_EQ(ended.exit_code, 130) << child.err();
            EXPECT_EQ(child.out(), "FPM 350\nF 50\n");
            EXPECT_GE(ended.after, 1200ms) << "F was not read";
            EXPECT_NE(child.err().find("summary: 1 of 5 rounds, interrupted"), std::string::npos)
                << child.err();
        } else {
            EXPECT_EQ(ended.signal, SIGINT);
            EXPECT_LE(ended.after, 500ms);
            EXPECT_EQ(child.out(), "");
        }
    }
}

}  // namespace
