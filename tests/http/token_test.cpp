// Where marvok-sim takes its API token from, what a token may be, and the
// console URL it prints with one: a token that would break the header or the
// URL, or be guessed, is refused at start; a file or the environment keeps
// it out of ps.
#include "loopback.h"
#include "sim_program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace marvok::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> served_with(std::vector<std::string> more)
{
    const auto address = random_loopback().text;
    std::vector<std::string> argv{MARVOK_SIM_PROGRAM, "--listen", address, "--port", "0", "--http", address + ":0"};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// The console line it prints, or nothing.
std::string console_line(RunningProgram& program)
{
    while (const auto line = program.line(5s))
        if (line->starts_with("console on "))
            return *line;
    return "";
}

// Each bad token: exit 2 and a line that says what is wrong.
TEST(HttpToken, AWeakOrUnsendableTokenIsRefusedAtStart)
{
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--http-token", " "}, "printable ASCII, with no spaces"},          // whitespace only
        {{"--http-token", "short-token"}, "at least 16 characters, not 11"},  // guessable
        {{"--http-token", "sixteen chars ok"}, "no spaces"},                  // a space breaks Bearer
        {{"--http-token", "0123456789abcdef", "--http-token-file", "x"}, "one way"},  // both
        {{"--http-token-file", "/nonexistent/token"}, "cannot read /nonexistent/token"},
    };
    for (const auto& c : cases) {
        RunningProgram program(served_with(c.args));
        EXPECT_EQ(program.exit_status(5s), 2) << c.says;
        EXPECT_NE(program.stderr_text(2s).find(c.says), std::string::npos) << c.says;
    }
}

// A token from a file, and from the environment, is in force, and the URL
// printed carries it percent-encoded, so that + & # = reach the server.
TEST(HttpToken, FromAFileOrTheEnvironmentAndEncodedInTheUrl)
{
    const auto file = std::filesystem::temp_directory_path() / ("marvok-token-" + std::to_string(::getpid()));
    std::ofstream(file) << "ab+cd&ef#gh=ij/kl%\n";
    {
        RunningProgram program(served_with({"--http-token-file", file.string()}));
        EXPECT_NE(console_line(program).find("/?token=ab%2Bcd%26ef%23gh%3Dij%2Fkl%25"), std::string::npos);
    }
    std::filesystem::remove(file);
    ::setenv("MARVOK_SIM_HTTP_TOKEN", "from-the-environment", 1);
    {
        RunningProgram program(served_with({}));
        EXPECT_NE(console_line(program).find("/?token=from-the-environment"), std::string::npos);
        // Not served: the variable is ignored, not refused.
        RunningProgram quiet({MARVOK_SIM_PROGRAM, "--listen", random_loopback().text, "--port", "0"});
        EXPECT_FALSE(quiet.exit_status(500ms).has_value());
    }
    ::unsetenv("MARVOK_SIM_HTTP_TOKEN");
}

}  // namespace
}  // namespace marvok::test
