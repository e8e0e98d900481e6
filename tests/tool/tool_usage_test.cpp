// marvok-read's command line without an instrument: every usage error and
// every bad address file is refused with one line and exit 2 before
// anything is read, and the address cap is exact.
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
using marvok::test::TempDir;
using marvok::test::terminal_safe;

// "@" in a case stands for an address where nothing listens.
struct UsageCase {
    std::vector<std::string> args;
    std::string names;  // a word the message must contain
};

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

}  // namespace
