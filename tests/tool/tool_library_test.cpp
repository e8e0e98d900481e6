// marvok-read finding and loading the library: --help and --version need
// none, the default places it looks, and a library that cannot be used
// stops the tool with one line naming the cause.
#include <gtest/gtest.h>

#include <filesystem>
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
using marvok::test::lines_of;
using marvok::test::ProcessResult;
using marvok::test::RefusingAddress;
using marvok::test::run_tool;
using marvok::test::TempDir;
using marvok::test::terminal_safe;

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

}  // namespace
