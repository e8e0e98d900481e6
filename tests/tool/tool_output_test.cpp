// marvok-read where nothing listens, and where its output goes nowhere:
// the failure lines and exit 3 of each selection, a row for every round,
// --quiet, an unwritable stdout and a reader that leaves.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "loopback.h"
#include "process.h"
#include "tool_cli_support.h"
#include "tool_support.h"

namespace {

using namespace std::chrono_literals;
using marvok::test::describe;
using marvok::test::joined;
using marvok::test::lines_of;
using marvok::test::ProcessResult;
using marvok::test::RefusingAddress;
using marvok::test::run_tool;

struct Selection {
    std::vector<std::string> measure;   // the --measure arguments
    std::vector<std::string> reported;  // the measurements named on stderr
    const char* csv_header;
};

void PrintTo(const Selection& c, std::ostream* out) { *out << joined(c.measure); }

class ToolNoConnection : public ::testing::TestWithParam<Selection> {};

// Nothing listens: each selected measurement is reported as "no connection"
// naming the address, no value is printed, exit 3, and all of it promptly.
TEST_P(ToolNoConnection, ReportedOnStderrWithExit3)
{
    const Selection& s = GetParam();
    RefusingAddress nowhere;
    const std::string& address = nowhere.address().text;
    for (const bool csv : {false, true}) {
        std::vector<std::string> args{address, "--library", MARVOK_LIBRARY};
        args.insert(args.end(), s.measure.begin(), s.measure.end());
        if (csv)
            args.push_back("--csv");
        const ProcessResult r = run_tool(args);
        SCOPED_TRACE(csv ? "csv" : "text");
        EXPECT_EQ(r.exit_code, 3) << describe(r);
        EXPECT_LT(r.elapsed, 3s) << describe(r);

        const auto errors = lines_of(r.err);
        ASSERT_EQ(errors.size(), s.reported.size()) << describe(r);
        for (std::size_t i = 0; i < errors.size(); ++i) {
            EXPECT_NE(errors[i].find("no connection"), std::string::npos) << errors[i];
            EXPECT_NE(errors[i].find(address), std::string::npos) << errors[i];
            EXPECT_NE(errors[i].find(" " + s.reported[i]), std::string::npos) << errors[i];
        }

        if (!csv) {
            EXPECT_TRUE(r.out.empty()) << describe(r);
            continue;
        }
        // The row is there, with the failed cells empty and the status
        // column a plant run has too.
        const auto rows = lines_of(r.out);
        ASSERT_EQ(rows.size(), 2u) << describe(r);
        EXPECT_EQ(rows[0], s.csv_header);
        const std::string empties(s.reported.size(), ',');
        const std::regex row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,)" +
                             std::regex_replace(address, std::regex(R"(\.)"), R"(\.)") + empties +
                             ",no connection");
        EXPECT_TRUE(std::regex_match(rows[1], row)) << rows[1];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolNoConnection,
    ::testing::Values(
        Selection{{}, {"FPM", "F"}, "time,address,fpm,f,status"},  // both by default
        Selection{{"--measure", "fpm"}, {"FPM"}, "time,address,fpm,status"},
        Selection{{"--measure", "F"}, {"F"}, "time,address,f,status"},  // case does not matter
        Selection{{"--measure", "both"}, {"FPM", "F"}, "time,address,fpm,f,status"}));

// Every round is tried and logged even when the instrument is away.
TEST(ToolNoConnectionRounds, EveryRoundGetsARow)
{
    RefusingAddress nowhere;
    const ProcessResult r = run_tool({nowhere.address().text, "--library", MARVOK_LIBRARY,
                                      "--measure", "fpm", "--csv", "--count", "3", "--every",
                                      "0.05"});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_EQ(lines_of(r.out).size(), 4u) << describe(r);
    EXPECT_EQ(lines_of(r.err).size(), 3u) << describe(r);
}

// Output that cannot be written is a failure of its own, not a success,
// and the tool stops instead of reading on into the void: on a full device,
// and on a stdout it was started without, whose number a connection to an
// instrument must not take over.
TEST(ToolOutput, UnwritableOutputIsExit5)
{
    RefusingAddress nowhere;
    const std::vector<std::vector<std::string>> runs = {
        {"--revision"},
        // help and version are output like any other
        {"--help"},
        {"--version"},
        {nowhere.address().text, "--csv", "--count", "1000", "--every", "0.001"},
        // a plant run: a range of one address, JSON rows
        {nowhere.address().text + "-" + nowhere.address().text, "--json", "--count", "1000", "--every",
         "0.001"},
    };
    const struct {
        const char* redirect;
        const char* reason;
    } outputs[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
    for (const auto& output : outputs) {
        for (const auto& args : runs) {
            std::vector<std::string> argv{"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + output.redirect,
                                          MARVOK_READ_PROGRAM, "--library", MARVOK_LIBRARY};
            argv.insert(argv.end(), args.begin(), args.end());
            const ProcessResult r = marvok::test::run_process(argv, 20s);
            SCOPED_TRACE(joined(args) + " " + output.redirect);
            EXPECT_EQ(r.exit_code, 5) << describe(r);
            EXPECT_NE(r.err.find(std::string("cannot write the output: ") + output.reason), std::string::npos)
                << describe(r);
            EXPECT_LT(r.elapsed, 3s) << describe(r);
        }
    }
}

struct QuietCase {
    std::vector<std::string> args;  // "@" an address where nothing listens
    std::size_t failure_lines;      // "no connection" lines on stderr
    std::string out;                // a regex stdout must match
    bool summary;
};

void PrintTo(const QuietCase& c, std::ostream* out) { *out << joined(c.args); }

class ToolQuiet : public ::testing::TestWithParam<QuietCase> {};

// --quiet drops the line per failed measurement, never what the output or
// the exit status say about it; a summary still comes when due.
TEST_P(ToolQuiet, FailureLinesOnlyWithoutQuiet)
{
    const QuietCase& c = GetParam();
    RefusingAddress nowhere;
    const std::string& address = nowhere.address().text;
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(std::regex_replace(a, std::regex("@"), address));
    args.insert(args.end(), {"--library", MARVOK_LIBRARY});
    const ProcessResult r = run_tool(args);
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    std::size_t failures = 0;
    for (const std::string& line : lines_of(r.err))
        failures += line.find("no connection to " + address) != std::string::npos;
    EXPECT_EQ(failures, c.failure_lines) << describe(r);
    const std::string out = std::regex_replace(c.out, std::regex("@"), address);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(out))) << describe(r);
    EXPECT_EQ(r.err.find("summary: ") != std::string::npos, c.summary) << describe(r);
}

const std::string csv_row = R"(time,address,fpm,f,status\n[0-9T:.Z-]+,@,,,no connection\n)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolQuiet,
    ::testing::Values(
        // text: a line per failed measurement
        QuietCase{{"@"}, 2, "", false},
        // quiet text: nothing at all, only the exit status tells
        QuietCase{{"@", "-q"}, 0, "", false},
        // quiet CSV: the status column keeps the failure
        QuietCase{{"@", "--csv", "--quiet"}, 0, csv_row, false},
        // quiet JSON alike
        QuietCase{{"@", "--json", "-q"}, 0, R"(\{.*"fpm":null,"f":null,"status":"no connection"\}\n)", false},
        // a quiet plant run still ends with its summary
        QuietCase{{"@-@", "--csv", "-q"}, 0, csv_row, true}));

struct PipeCase {
    std::vector<std::string> args;  // "@" an address where nothing listens
    std::size_t lines_read;         // read before the reader goes, as `head -N`
    bool summary;
};

void PrintTo(const PipeCase& c, std::ostream* out)
{
    *out << joined(c.args) << " | head -" << c.lines_read;
}

class ToolClosedPipe : public ::testing::TestWithParam<PipeCase> {};

// A reader that goes away (`marvok-read ... | head -1`) leaves the tool
// alive to say so: exit 5, not death by SIGPIPE; one line naming the
// cause; the summary of a plant run, which says the run was cut short.
TEST_P(ToolClosedPipe, Exit5WithAMessageAndTheSummary)
{
    const PipeCase& c = GetParam();
    RefusingAddress nowhere;
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(std::regex_replace(a, std::regex("@"), nowhere.address().text));
    // Closed before the start when no line is to be read: else the tool
    // might write everything before the close and rightly succeed.
    using Stdout = marvok::test::Child::Stdout;
    marvok::test::Child child(args, c.lines_read ? Stdout::pipe : Stdout::closed_pipe);
    for (std::size_t i = 0; i < c.lines_read; ++i)
        child.read_line(10s);
    child.close_pipe();
    const auto ended = child.wait(10s);
    ASSERT_FALSE(ended.timed_out) << child.err();
    EXPECT_EQ(ended.signal, 0) << child.err();
    EXPECT_EQ(ended.exit_code, 5) << child.err();
    const std::string err = child.err();
    std::size_t messages = 0;
    for (const std::string& line : lines_of(err))
        messages += line == "marvok-read: cannot write the output: Broken pipe";
    EXPECT_EQ(messages, 1u) << err;
    EXPECT_EQ(err.find("summary: ") != std::string::npos, c.summary) << err;
    if (c.summary) {
        EXPECT_TRUE(std::regex_search(err, std::regex(R"(summary: \d+ of 1000 rounds, stopped: no output\n)")))
            << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolClosedPipe,
    ::testing::Values(
        // the reported case: a plant run's CSV, the reader gone after the header
        PipeCase{{"@-@", "--csv", "--count", "1000", "--every", "0.05"}, 1, true},
        // after some rows, in JSON
        PipeCase{{"@-@", "--json", "--count", "1000", "--every", "0.05"}, 3, true},
        // one instrument: no summary is due, the rest alike
        PipeCase{{"@", "--csv", "--count", "1000", "--every", "0.05"}, 2, false},
        // the reader gone before anything was written
        PipeCase{{"@", "--csv"}, 0, false},
        PipeCase{{"--revision"}, 0, false},
        PipeCase{{"--help"}, 0, false},
        PipeCase{{"--version"}, 0, false}));

}  // namespace
