// marvok-read without an instrument: the command line, loading the library,
// and an address where nothing listens.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "loopback.h"
#include "process.h"
#include "tool_support.h"

namespace {

using namespace std::chrono_literals;
using marvok::test::describe;
using marvok::test::lines_of;
using marvok::test::ProcessResult;
using marvok::test::RefusingAddress;
using marvok::test::TempDir;

ProcessResult run_tool(std::vector<std::string> args, const std::string& program = MARVOK_READ_PROGRAM)
{
    args.insert(args.begin(), program);
    return marvok::test::run_process(args, 20s);
}

// "@" in a case stands for an address where nothing listens.
struct UsageCase {
    std::vector<std::string> args;
    std::string names;  // a word the message must contain
};

// No byte a terminal would act on: no control characters, no DEL, no
// C1 controls, no bytes that are not UTF-8 (bytes from 0x80 are only
// allowed as the message's own UTF-8, which these tests never produce).
bool terminal_safe(const std::string& line)
{
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return false;
    return true;
}

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args)
        text += (text.empty() ? "'" : " '") + a + "'";
    return text.empty() ? "(none)" : text;
}

void PrintTo(const UsageCase& c, std::ostream* out) { *out << joined(c.args); }

class ToolUsage : public ::testing::TestWithParam<UsageCase> {};

// Every usage error is refused before the library is loaded or the network
// touched: exit 2, one line on stderr naming the problem, nothing on stdout.
TEST_P(ToolUsage, RefusedWithOneLineAndExit2)
{
    const UsageCase& c = GetParam();
    // Should a case be accepted after all, it must still reach no instrument.
    RefusingAddress nowhere;
    const auto with_address = [&](std::string text) {
        const std::size_t at = text.find("@");
        return at == std::string::npos ? text : text.replace(at, 1, nowhere.address().text);
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(with_address(a));
    const ProcessResult r = run_tool(args);
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_TRUE(r.out.empty()) << describe(r);
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << describe(r);
    EXPECT_EQ(lines[0].rfind("marvok-read: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(with_address(c.names)), std::string::npos) << lines[0];
    // The parser's messages and the tool's own alike point to the help.
    EXPECT_TRUE(lines[0].ends_with(" (see marvok-read --help)")) << lines[0];
    EXPECT_TRUE(terminal_safe(lines[0])) << ::testing::PrintToString(lines[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolUsage,
    ::testing::Values(
        // no address at all
        UsageCase{{}, "ADDRESS"},
        // empty address
        UsageCase{{""}, "''"},
        // three parts
        UsageCase{{"127.0.0"}, "127.0.0"},
        // five parts
        UsageCase{{"@.5"}, "@.5"},
        // a part above 255
        UsageCase{{"127.0.0.256"}, "256"},
        // four digits
        UsageCase{{"1000.0.0.1"}, "1000"},
        // letters
        UsageCase{{"127.0.0.a"}, "127.0.0.a"},
        // names are not looked up
        UsageCase{{"localhost"}, "localhost"},
        // an empty part
        UsageCase{{"127..0.1"}, "127..0.1"},
        // trailing dot
        UsageCase{{"@."}, "@."},
        // leading dot
        UsageCase{{".@"}, ".@"},
        // leading blank
        UsageCase{{" @"}, " @"},
        // trailing junk
        UsageCase{{"@x"}, "@x"},
        // a sign
        UsageCase{{"127.0.0.+1"}, "+1"},
        // hexadecimal
        UsageCase{{"0x7f.0.0.1"}, "0x7f"},
        // leading zero, octal elsewhere
        UsageCase{{"127.0.0.01"}, "01"},
        // a bad second address
        UsageCase{{"@", "127.0.0.256"}, "127.0.0.256"},
        // a range without its end
        UsageCase{{"@-"}, "@-"},
        // a range without its start
        UsageCase{{"@", "-@"}, "-@"},
        // three ends
        UsageCase{{"@-@-@"}, "@-@-@"},
        // a bad part in a range
        UsageCase{{"@-127.0.0.300"}, "127.0.0.300"},
        // a range that runs backwards
        UsageCase{{"127.0.0.9-127.0.0.1"}, "ends before it begins"},
        // one address past the cap: 65536 in a range, then one more
        UsageCase{{"127.0.0.0-127.0.255.255", "@"}, "too many addresses"},
        // a range past the cap by itself is refused before it is expanded
        UsageCase{{"@", "127.0.0.0-127.255.255.255"}, "65536"},
        // two output formats
        UsageCase{{"@", "--csv", "--json"}, "--json"},
        // the summary both on and off
        UsageCase{{"@", "--summary", "--no-summary"}, "--no-summary"},
        // an address file that is not there
        UsageCase{{"--addresses", "/nonexistent/plant.txt"}, "/nonexistent/plant.txt"},
        // an empty file name
        UsageCase{{"@", "--addresses", ""}, "--addresses"},
        // the file name missing
        UsageCase{{"@", "--addresses"}, "--addresses"},
        // standard input cannot be read twice
        UsageCase{{"--addresses", "-", "--addresses", "-"}, "once"},
        // a file without a single address
        UsageCase{{"--addresses", "/dev/null"}, "no address"},
        // a directory is no address file
        UsageCase{{"--addresses", "/"}, "cannot read /"},
        // endless input without a line break is not read into memory
        UsageCase{{"--addresses", "/dev/zero"}, "/dev/zero:1: line longer than"},
        // just above a short
        UsageCase{{"@", "--delay", "32768"}, "32768"},
        // negative delay
        UsageCase{{"@", "--delay", "-1"}, "-1"},
        // overflows int
        UsageCase{{"@", "--delay", "99999999999"}, "99999999999"},
        // not whole
        UsageCase{{"@", "--delay", "1.5"}, "1.5"},
        // no base prefixes
        UsageCase{{"@", "--delay", "0x10"}, "0x10"},
        // value missing
        UsageCase{{"@", "--delay"}, "--delay"},
        // zero rounds
        UsageCase{{"@", "--count", "0"}, "--count"},
        // negative count
        UsageCase{{"@", "--count", "-3"}, "-3"},
        // trailing junk
        UsageCase{{"@", "--count", "2x"}, "2x"},
        // beyond 64 bits
        UsageCase{{"@", "--count", "99999999999999999999"}, "9999"},
        // no period
        UsageCase{{"@", "--every", "0"}, "--every"},
        // negative period
        UsageCase{{"@", "--every", "-1"}, "-1"},
        // not a number
        UsageCase{{"@", "--every", "nan"}, "nan"},
        // endless
        UsageCase{{"@", "--every", "inf"}, "inf"},
        // beyond the clock's range
        UsageCase{{"@", "--every", "1e300"}, "1e300"},
        // units are not parsed
        UsageCase{{"@", "--every", "0.5s"}, "0.5s"},
        // unknown measurement
        UsageCase{{"@", "--measure", "x"}, "--measure"},
        // empty measurement
        UsageCase{{"@", "--measure", ""}, "--measure"},
        // unknown option
        UsageCase{{"@", "--bogus"}, "--bogus"},
        // empty library name
        UsageCase{{"@", "--library", ""}, "--library"},
        // the command line is checked first: a bad library goes unreported
        UsageCase{{"@.1", "--library", "/nonexistent/libx.so"}, "@.1"},
        // a parser error (an option without its value) gets the same hint
        UsageCase{{"@", "--count"}, "--count"},
        // an escape sequence that would retitle the terminal is spelled out
        UsageCase{{"\x1b]0;owned\x07"}, "'\\x1B]0;owned\\x07'"},
        // bytes that are not UTF-8, and a C1 control (CSI), alike
        UsageCase{{"\xff\xfe\xc2\x9b" "2J"}, "'\\xFF\\xFE\\xC2\\x9B2J'"},
        // in an unknown option the parser itself quotes
        UsageCase{{"@", "--bo\x1b[2Jgus"}, "--bo\\x1B[2Jgus"},
        // in the name of an address file that is not there
        UsageCase{{"--addresses", "/nonexistent/\x1b[31mred"}, "/nonexistent/\\x1B[31mred"},
        // in a value of an option
        UsageCase{{"@", "--every", "1\r\x1b[K"}, "'1\\x0D\\x1B[K'"},
        // --revision reads no instrument: an address with it is refused
        UsageCase{{"--revision", "@"}, "ADDRESS"},
        // so is an address file
        UsageCase{{"--revision", "--addresses", "/dev/null"}, "--addresses"},
        // and any option of a read, which it would silently ignore
        UsageCase{{"--revision", "--count", "2"}, "--count"},
        UsageCase{{"--revision", "--csv"}, "--csv"}));

struct FileCase {
    std::string content;  // "@" stands for an address where nothing listens
    std::string names;    // after "FILE:", what the message must contain
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.content); }

class ToolAddressFile : public ::testing::TestWithParam<FileCase> {};

// A bad address file is a usage error naming the file and the line, and
// nothing is read from any instrument it lists.
TEST_P(ToolAddressFile, BadLineNamesFileAndLine)
{
    RefusingAddress nowhere;
    TempDir dir;
    const auto with_address = [&](const std::string& text) {
        return std::regex_replace(text, std::regex("@"), nowhere.address().text);
    };
    const std::string file = dir.file("plant.txt", with_address(GetParam().content));
    const ProcessResult r = run_tool({"--addresses", file, "--library", MARVOK_LIBRARY});
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_TRUE(r.out.empty()) << describe(r);
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << describe(r);
    EXPECT_NE(lines[0].find(file + ":" + with_address(GetParam().names)), std::string::npos)
        << lines[0];
    EXPECT_TRUE(terminal_safe(lines[0])) << ::testing::PrintToString(lines[0]);
    EXPECT_EQ(r.err.find("no connection"), std::string::npos) << "read although refused";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolAddressFile,
    ::testing::Values(
        // the second line is bad: counted past the first
        FileCase{"@\n127.0.0.300\n", "2: '127.0.0.300'"},
        // comments and blank lines are counted as lines too
        FileCase{"# boilers\n\n@  # first\n@x\n", "4: '@x'"},
        // one address a line, not two
        FileCase{"@ @\n", "1: '@ @'"},
        // a range that runs backwards
        FileCase{"@\n127.0.0.9-127.0.0.1", "2: the range '127.0.0.9-127.0.0.1' ends before"},
        // a NUL byte neither ends the line early nor cuts the message short
        FileCase{std::string("@\0x\n", 4), "1: '@\\x00x' is not"},
        // an escape sequence is shown, not acted on
        FileCase{"@\n\x1b]0;title\x07\n", "2: '\\x1B]0;title\\x07' is not"},
        // a line of Latin-1, not UTF-8: its high bytes spelled out
        FileCase{"Kessel \xfc\n", "1: 'Kessel \\xFC' is not"},
        // a byte order mark is skipped at the start of the file only
        FileCase{"@\n\xEF\xBB\xBF@\n", "2: '\\xEF\\xBB\\xBF@' is not"},
        // the last line needs no line break to be read
        FileCase{"@\nbad", "2: 'bad'"},
        // a line longer than any address list needs
        FileCase{"@\n#" + std::string(5000, 'x') + "\n", "2: line longer than 4096"},
        // the cap counts across files and lines
        FileCase{"127.0.0.0-127.0.255.255\n@\n", "2: too many addresses"},
        // Windows line ends are fine, so the error is in the next line
        FileCase{"@\r\n@\r\n127.1\r\n", "3: '127.1'"}));

// The cap is exact: 65536 addresses are accepted (the missing library then
// ends the run before any is read).
TEST(ToolAddressCap, SixtyFiveThousandFiveHundredThirtySixAreAccepted)
{
    const ProcessResult r =
        run_tool({"127.0.0.0-127.0.255.255", "--library", "/nonexistent/libmarvok.so"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("cannot load"), std::string::npos) << describe(r);
}

// --help and --version print to stdout and succeed; neither needs the library.
TEST(ToolHelp, HelpAndVersionSucceedWithoutTheLibrary)
{
    for (const char* option : {"--help", "--version"}) {
        const ProcessResult r = run_tool({option, "--library", "/nonexistent/libx.so"});
        EXPECT_EQ(r.exit_code, 0) << option << "\n" << describe(r);
        EXPECT_FALSE(r.out.empty()) << option;
        EXPECT_TRUE(r.err.empty()) << option << "\n" << describe(r);
    }
}

TEST(ToolLibrary, RevisionIs103)
{
    const ProcessResult r = run_tool({"--revision", "--library", MARVOK_LIBRARY});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "103\n");
    EXPECT_TRUE(r.err.empty()) << describe(r);
}

struct Layout {
    const char* program;  // where the program is copied, in a scratch folder
    const char* library;  // where the library is, "" for nowhere
    const char* broken;   // where an empty file takes the library's name, "" for nowhere
    std::string env;      // more environment, "{lib}" the folder of `library`
    int exit_code;
    std::vector<std::string> said;  // what stderr says, all of it in one line
};

void PrintTo(const Layout& c, std::ostream* out)
{
    *out << c.program << " with the library in '" << c.library << "'";
}

class ToolDefaultLibrary : public ::testing::TestWithParam<Layout> {};

// Without --library the tool finds the library beside itself, then where an
// install puts it (../lib from bin), then by the system's search; wherever
// the working directory is. It says which places it tried, and how to tell
// it another, when none holds the library.
TEST_P(ToolDefaultLibrary, FoundWhereBuiltOrInstalled)
{
    namespace fs = std::filesystem;
    const Layout& c = GetParam();
    TempDir dir;
    const std::string file = fs::path(MARVOK_LIBRARY).filename().string();
    const fs::path program = dir.path() / c.program;
    fs::create_directories(program.parent_path());
    fs::copy_file(MARVOK_READ_PROGRAM, program);
    if (*c.library) {
        fs::create_directories(dir.path() / c.library);
        fs::copy_file(MARVOK_LIBRARY, dir.path() / c.library / file);
    }
    if (*c.broken) {
        fs::create_directories(dir.path() / c.broken);
        std::ofstream(dir.path() / c.broken / file);
    }
    // Through env(1), so that a search path the tests were started with
    // cannot stand in for the one under test.
    std::vector<std::string> argv{"/usr/bin/env", "-u", "LD_LIBRARY_PATH"};
    if (!c.env.empty())
        argv.push_back(std::regex_replace(c.env, std::regex("\\{lib\\}"), (dir.path() / c.library).string()));
    argv.insert(argv.end(), {program.string(), "--revision"});

    const ProcessResult r = marvok::test::run_process(argv, 20s);
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
    EXPECT_EQ(r.out, c.exit_code == 0 ? "103\n" : "") << describe(r);
    if (c.exit_code == 0)
        return;
    ASSERT_EQ(lines_of(r.err).size(), 1u) << describe(r);
    for (std::string said : c.said) {
        said = std::regex_replace(said, std::regex("\\{dir\\}"), dir.path().string());
        said = std::regex_replace(said, std::regex("\\{file\\}"), file);
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolDefaultLibrary,
    ::testing::Values(
        // beside the program, as in the build tree
        Layout{"marvok-read", ".", "", "", 0, {}},
        // an installed tree: bin/marvok-read finds lib/ beside bin/
        Layout{"usr/bin/marvok-read", "usr/lib", "", "", 0, {}},
        // elsewhere, by the system's search
        Layout{"bin/marvok-read", "elsewhere", "", "LD_LIBRARY_PATH={lib}", 0, {}},
        // nowhere: both places named, and the ways to say where it is
        Layout{"bin/marvok-read", "", "", "", 1,
               {"cannot load the library {file}", "'{dir}/bin'", "'{dir}/lib'", "system's search",
                "--library PATH", "LD_LIBRARY_PATH"}},
        // a broken file beside the program is reported, not passed over for
        // the good one in ../lib: the first place found is the one used
        Layout{"bin/marvok-read", "lib", "bin", "", 1, {"cannot load the library '{dir}/bin/{file}'"}}));

struct LoadFailure {
    std::string library;
    const char* mentions;  // what the message must name
};

void PrintTo(const LoadFailure& c, std::ostream* out) { *out << c.library; }

class ToolLibraryFailure : public ::testing::TestWithParam<LoadFailure> {};

// A library that cannot be used stops the tool before any read: exit 1 and
// one line naming the cause.
TEST_P(ToolLibraryFailure, Exit1WithAClearMessage)
{
    RefusingAddress nowhere;
    const ProcessResult r =
        run_tool({nowhere.address().text, "--library", GetParam().library});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(r.out.empty()) << describe(r);
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << describe(r);
    EXPECT_NE(lines[0].find(GetParam().mentions), std::string::npos) << lines[0];
    EXPECT_TRUE(terminal_safe(lines[0])) << ::testing::PrintToString(lines[0]);
    EXPECT_EQ(r.err.find("no connection"), std::string::npos) << "read although unusable";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolLibraryFailure,
    ::testing::Values(
        // A path to no file.
        LoadFailure{"/nonexistent/libmarvok.so", "/nonexistent/libmarvok.so"},
        // A file that is not a loadable library: the program itself.
        LoadFailure{MARVOK_READ_PROGRAM, "cannot load"},
        // A real library without our functions: the missing one is named.
        LoadFailure{"libm.so.6", "MARVOK_MODBUS_READ_DLL_SOFTWARE_REVISION"},
        // A path with an escape sequence, which the loader's own reason
        // repeats: shown, not acted on, in both places.
        LoadFailure{"/nonexistent/\x1b]0;x\x07.so", "'/nonexistent/\\x1B]0;x\\x07.so'"}));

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
