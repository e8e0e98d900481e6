// marvok-read's plant chosen by address, range and address file: the rows
// name the addresses read, in order, each once, across a part's end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "loopback.h"
#include "sim/serving/simulator.h"
#include "tool_plant_support.h"
#include "tool_support.h"

namespace {

using namespace std::chrono_literals;
using namespace marvok::test::tool_plant;
using marvok::test::describe;
using marvok::test::lines_of;
using marvok::test::ProcessResult;
using marvok::test::run_read;
using marvok::test::TempDir;

struct SelectionCase {
    std::vector<std::string> args;  // "{0}".."{3}": the block's addresses; "{file}": the file
    std::string file;               // the address file's content, the same placeholders
    std::vector<std::size_t> read;  // the block's addresses in the order read
};

// The arguments and the file: two cases may share their arguments, and
// their test names come from this.
void PrintTo(const SelectionCase& c, std::ostream* out)
{
    *out << ::testing::PrintToString(c.args) << " file \"";
    for (const unsigned char byte : c.file) {
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            *out << static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            *out << escaped;
        }
    }
    *out << '"';
}

class ToolAddressSelection : public ::testing::TestWithParam<SelectionCase> {};

// Four refusing addresses, .254 to .1 of the next part: the rows name the
// addresses read, in order, each once, in the plant's CSV shape.
TEST_P(ToolAddressSelection, RowsFollowTheAddresses)
{
    const SelectionCase& c = GetParam();
    Block block({refusing, refusing, refusing, refusing});
    TempDir dir;
    const std::string file = dir.file("plant.txt", with_block({c.file}, block)[0]);
    std::vector<std::string> args;
    for (const std::string& a : with_block(c.args, block))
        args.push_back(a == "{file}" ? file : a);
    args.insert(args.end(), {"--csv", "--measure", "fpm", "--no-summary", "--library", MARVOK_LIBRARY});
    // Standard input from the file, through the shell: the harness gives a child none.
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$FILE\"", MARVOK_READ_PROGRAM});
    const ProcessResult r = marvok::test::run_process(args, 30s, {"FILE=" + file});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), c.read.size() + 1) << describe(r);
    EXPECT_EQ(lines[0], "time,address,fpm,status");
    for (std::size_t i = 0; i < c.read.size(); ++i) {
        const auto cells = fields(lines[i + 1], ',');
        ASSERT_EQ(cells.size(), 4u) << lines[i + 1];
        EXPECT_EQ(cells[1], block.address(c.read[i])) << "row " << i + 1;
        EXPECT_EQ(cells[3], "no connection") << lines[i + 1];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolAddressSelection,
    ::testing::Values(
        // a range across a part boundary: .254, .255, .0, .1
        SelectionCase{{"{0}-{3}"}, "", {0, 1, 2, 3}},
        // addresses in the order given, not sorted
        SelectionCase{{"{2}", "{0}"}, "", {2, 0}},
        // each address once, where first listed
        SelectionCase{{"{1}", "{0}-{2}", "{1}"}, "", {1, 0, 2}},
        // a range of one address
        SelectionCase{{"{3}-{3}"}, "", {3}},
        // a file with comments, blanks, Windows line ends and a range, after the arguments
        SelectionCase{{"{0}", "--addresses", "{file}"},
                      "# boiler house\n\n  {1}\t# east\r\n{2}-{3}\n",
                      {0, 1, 2, 3}},
        // the last line without a line break
        SelectionCase{{"--addresses", "{file}"}, "{3}\n{2}", {3, 2}},
        // a UTF-8 byte order mark, as Windows editors write, before the first line
        SelectionCase{{"--addresses", "{file}"}, "\xEF\xBB\xBF{1}\n{0}", {1, 0}},
        // standard input, and files read in turn
        SelectionCase{{"--addresses", "-", "--addresses", "{file}", "{3}"}, "{1}\n{2}", {3, 1, 2}}));

}  // namespace
