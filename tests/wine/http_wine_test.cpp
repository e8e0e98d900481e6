// The HTTP control API of marvok-sim.exe under Wine, both word sizes: a
// change made through the API is read over Modbus, a refusal names its key,
// and a foreign Host is turned away; then the program is killed and waited
// for, so that no Wine process outlives the test.
#include <gtest/gtest.h>

#include <regex>

#include "instrument.h"
#include "loopback.h"
#include "sim_helpers.h"
#include "sim_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using marvok::test::RawClient;

constexpr std::uint16_t api_port = 8502;

struct Arch {
    const char* name;
    const char* loader;
    const char* bin;
};

// One request with Connection: close; the whole answer, or "" when nothing
// came within the wait.
std::string http(const std::string& address, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(api_port);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        char buffer[8192];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

std::string request(const std::string& method, const std::string& path, const std::string& host,
                    const std::string& body = "")
{
    return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class WineHttp : public ::testing::TestWithParam<Arch> {};

TEST_P(WineHttp, SteersTheWindowsSimulator)
{
    constexpr auto start_wait = 60s;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto address = marvok::test::random_loopback().text;
        const std::string api = address + ":" + std::to_string(api_port);
        marvok::test::RunningProgram program({GetParam().loader, std::string(GetParam().bin) + "/marvok-sim.exe",
                                              "--listen", address, "--http", api});
        const auto line = program.line(start_wait);
        if (!line) {
            const bool in_use = program.exit_status(5s) == 2 &&
                                program.stderr_text(5s).find("in use") != std::string::npos;
            if (in_use)
                continue;
            FAIL() << "no listening line; stderr: " << program.stderr_text(5s);
        }
        EXPECT_EQ(line, "listening on " + address + ":502");
        EXPECT_EQ(program.line(10s), "console on http://" + api + "/");

        // A change through the API is what the next Modbus read returns.
        const auto changed = http(address, request("PATCH", "/api/instruments/" + address, api, R"({"fpm":42.5})"));
        EXPECT_EQ(changed.rfind("HTTP/1.1 200", 0), 0u) << changed;
        {
            RawClient client(address);
            client.send(marvok::test::read_request(1, 4, 0, 2));
            EXPECT_EQ(marvok::test::value_of(client.receive_frame(10s).bytes), 42.5f);
        }
        // The counters saw that read; a bad value is refused by name.
        const auto shown = http(address, request("GET", "/api/instruments/" + address, api));
        EXPECT_TRUE(std::regex_search(shown, std::regex(R"("requests":1[,}])"))) << shown;
        const auto refused = http(address, request("PATCH", "/api/instruments/" + address, api, R"({"fault":"x"})"));
        EXPECT_EQ(refused.rfind("HTTP/1.1 400", 0), 0u) << refused;
        EXPECT_NE(refused.find(R"("key":"fault")"), std::string::npos) << refused;
        // A rebound name is turned away.
        const auto foreign = http(address, request("GET", "/api/plant", "rebound.example"));
        EXPECT_EQ(foreign.rfind("HTTP/1.1 403", 0), 0u) << foreign;

        EXPECT_TRUE(program.kill_and_wait(10s));
        EXPECT_TRUE(marvok::test::eventually(
            [&] {
                try {
                    RawClient probe(address);
                    return false;
                } catch (const std::runtime_error&) {
                    return true;
                }
            },
            10s));
        return;
    }
    FAIL() << "no free loopback addresses";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WineHttp,
    ::testing::Values(Arch{"x86_64", MARVOK_WINE64, MARVOK_WIN64_BIN},
                      Arch{"i686", MARVOK_WINE32, MARVOK_WIN32_BIN}),
    [](const ::testing::TestParamInfo<Arch>& info) { return std::string(info.param.name); });

}  // namespace
