// The marvok-sim program as a host runs it: readiness lines, clean stop on
// SIGTERM/SIGINT, address ranges, --dump, the status line on SIGUSR1, the
// limit on open descriptors, and exit status 2 with one line on stderr for
// what it cannot do.
#include "instrument.h"
#include "sim_helpers.h"
#include "sim_program.h"
#include "sim/config/plant_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>
#include <unistd.h>


#include <functional>
#include <optional>

namespace marvok::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
constexpr auto wait = 5000ms;  // the program starts under sanitizers too

// The program with `args`, its stdout and stderr on pipes.
class Program : public RunningProgram {
public:
    explicit Program(const std::vector<std::string>& args) : RunningProgram(with_path(args)) {}
    std::optional<std::string> line(milliseconds within = wait) { return RunningProgram::line(within); }
    std::optional<int> exit_status(milliseconds within = wait) { return RunningProgram::exit_status(within); }
    std::string rest_of_stdout() { return RunningProgram::rest_of_stdout(wait); }
    std::string stderr_text() { return RunningProgram::stderr_text(wait); }

private:
    static std::vector<std::string> with_path(std::vector<std::string> args)
    {
        args.insert(args.begin(), MARVOK_SIM_PROGRAM);
        return args;
    }
};

int count_lines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Loopback addresses for one start: the command line's arguments that name
// them, and each address the program should then listen on, in order.
struct Listening {
    std::vector<std::string> args;
    std::vector<std::string> addresses;
};

// Starts `argv_front` + the arguments of fresh loopback addresses + `extra`,
// trying others on a clash, and checks the readiness lines.
std::unique_ptr<RunningProgram> start_listening(const std::function<Listening()>& fresh,
                                                const std::vector<std::string>& extra,
                                                std::vector<std::string> argv_front = {MARVOK_SIM_PROGRAM})
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto listening = fresh();
        auto argv = argv_front;
        argv.insert(argv.end(), listening.args.begin(), listening.args.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto program = std::make_unique<RunningProgram>(argv);
        const auto first = program->line(wait);
        if (!first && program->exit_status(wait) == 2 &&
            program->stderr_text(wait).find("in use") != std::string::npos)
            continue;
        EXPECT_EQ(first, "listening on " + listening.addresses[0] + ":502");
        for (std::size_t i = 1; i < listening.addresses.size(); ++i) {
            const auto line = program->line(wait);
            if (line != "listening on " + listening.addresses[i] + ":502") {
                ADD_FAILURE() << "line " << i << ": " << line.value_or("(none)");
                break;
            }
        }
        return program;
    }
    throw std::runtime_error("no free loopback addresses for the program");
}

// Starts the program on `count` fresh loopback addresses, each its own --listen.
std::unique_ptr<RunningProgram> start_on(std::vector<Loopback>& addresses, std::size_t count,
                                         std::vector<std::string> extra = {})
{
    return start_listening(
        [&] {
            Listening listening;
            addresses.clear();
            for (std::size_t i = 0; i < count; ++i) {
                addresses.push_back(random_loopback());
                listening.args.insert(listening.args.end(), {"--listen", addresses.back().text});
                listening.addresses.push_back(addresses.back().text);
            }
            return listening;
        },
        extra);
}

// A fresh range of `count` addresses that starts 2 before the end of an
// octet, so that it crosses into the next.
Listening fresh_range(std::size_t count)
{
    const auto base = random_loopback();
    const std::uint32_t first = 127u << 24 | static_cast<std::uint32_t>(base.parts[1]) << 16 |
                                static_cast<std::uint32_t>(std::min<int>(base.parts[2], 200)) << 8 | 254u;
    const auto dotted = [](std::uint32_t a) {
        return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
               "." + std::to_string(a & 255);
    };
    const auto range = dotted(first) + "-" + dotted(first + static_cast<std::uint32_t>(count) - 1);
    return {{"--listen", range}, sim::expand_range(range)};
}

TEST(SimCli, ServesWhatItWasToldUntilSigterm)
{
    std::vector<Loopback> addresses;
    auto program = start_on(addresses, 1, {"--fpm", "1.5", "--f", "-100", "--fault", "first-exception"});

    RawClient client(addresses[0].text);
    const auto request = read_request(1, 4, 0, 6);
    client.send(request);
    EXPECT_EQ(client.receive_frame(wait).bytes, (Bytes{0, 1, 0, 0, 0, 3, 1, 0x84, 4}));
    client.send(request);
    EXPECT_EQ(client.receive_frame(wait).bytes,
              (Bytes{0, 1, 0, 0, 0, 15, 1, 4, 12, 0, 0, 0x3F, 0xC0, 0, 0, 0, 0, 0, 0, 0xC2, 0xC8}));

    // Stops with a connection still open.
    program->signal(SIGTERM);
    EXPECT_EQ(program->exit_status(wait), 0);
    EXPECT_EQ(program->stderr_text(wait), "");
    // After the addresses, only the seed's line.
    const auto rest = program->rest_of_stdout(wait);
    EXPECT_TRUE(rest.starts_with("seed ") && rest.ends_with(" repeats this run)\n") && count_lines(rest) == 1) << rest;
}

TEST(SimCli, SigintStopsCleanlyOnEveryAddress)
{
    std::vector<Loopback> addresses;
    auto program = start_on(addresses, 2);
    for (const auto& address : addresses) {
        RawClient client(address.text);
        client.send(read_request(1, 4, 4, 2));
        // The defaults, as --help gives them: F = 50.0.
        EXPECT_EQ(client.receive_frame(wait).bytes, (Bytes{0, 1, 0, 0, 0, 7, 1, 4, 4, 0, 0, 0x42, 0x48}));
    }
    program->signal(SIGINT);
    EXPECT_EQ(program->exit_status(wait), 0);
    EXPECT_EQ(program->stderr_text(wait), "");
}

TEST(SimCli, WhatItCannotDoEndsWithStatus2AndOneLine)
{
    RefusingAddress bound;  // bound by another socket: in use
    const struct {
        std::vector<std::string> args;
        std::string mentions;
        const char* why;
    } cases[] = {
        {{"--bogus"}, "--bogus", "an unknown flag"},
        {{"stray"}, "stray", "an argument that is no option"},
        {{"--port", "65536"}, "--port", "a port out of range"},
        {{"--port", "-1"}, "--port", "a negative port"},
        {{"--port", "502x"}, "--port", "a port with trailing junk"},
        {{"--port"}, "--port", "a flag without its value"},
        {{"--fpm", "abc"}, "--fpm", "a measurement that is no number"},
        {{"--f", "1e999"}, "--f", "a measurement a float cannot hold"},
        {{"--f", "1.5.2"}, "--f", "a number with junk after it"},
        {{"--fault", "sometimes"}, "sometimes", "an unknown fault mode"},
        {{"--fault", "late"}, "late", "a delay without milliseconds"},
        {{"--listen", "localhost"}, "localhost", "a name, not a numeric address"},
        {{"--listen", "127.0.0.1/8"}, "127.0.0.1/8", "a network, not an address"},
        {{"--listen", "192.0.2.1"}, "192.0.2.1:502", "an address of no interface here"},
        {{"--listen", bound.address().text}, bound.address().text + ":502", "an address already in use"},
        {{"--listen", "127.0.0.5-127.0.0.1"}, "runs backwards", "a range the wrong way round"},
        {{"--listen", "127.0.0.1-::1"}, "mixes IPv4 and IPv6", "a range across families"},
        {{"--listen", "127.0.0.0-127.1.0.0"}, "more than 65536", "a range too long"},
        {{"--listen", "127.0.0.0-127.0.255.255", "--listen", "127.1.0.0"}, "the plant has more than 65536",
         "ranges too long together"},
        {{"--fpm-wave", "sine:20"}, "sine:20", "a wave without its period"},
        {{"--f-wave", "saw:1:1s"}, "saw:1:1s", "an unknown wave"},
        {{"--fpm-noise", "-1"}, "--fpm-noise", "negative noise"},
        {{"--fault", "silent", "--fault-rate", "1.5"}, "'1.5' is not a rate from 0 to 1", "a rate above 1"},
        {{"--fault-rate", "0.5"}, "--fault-rate needs --fault", "a rate of no fault"},
        {{"--seed", "-1"}, "--seed", "a negative seed, which must not wrap"},
        {{"--config", "/nonexistent/plant.json"}, "/nonexistent/plant.json: cannot read it", "a missing file"},
        {{"--fpm", "3e38", "--fpm-wave", "sine:1e38:1s"}, "can go beyond what a float holds",
         "a wave that would overflow a float"},
        {{"--fpm", "3.4028236e38"}, "'3.4028236e38' is not a number a float can hold", "past the largest float"},
        {{"--fpm-wave", "sine:1:1e-320"}, "must be at least 1 ms", "a period that served NaN"},
        {{"--config", "/dev/zero"}, "/dev/zero: cannot read it: it is not a regular file", "a device without end"},
        {{"--idle-timeout", "-1"}, "--idle-timeout", "a negative time-out"},
        {{"--request-timeout", "86400001"}, "'86400001' is more than 86400000", "a time-out over a day"},
        {{"--max-connections", "many"}, "--max-connections", "a cap that is no number"},
        {{"--fmp", "12.5"}, "not expected: --fmp 12.5;", "unexpected arguments listed in the order given"},
        {{"--fmp", "12.5"}, "--fmp: did you mean --fpm? (see marvok-sim --help)", "a typo gets the nearest option"},
        {{"--fautl=late:5"}, "did you mean --fault?", "a typo with its value joined by ="},
        {{"--bogus"}, "not expected: --bogus (see marvok-sim --help)", "nothing near: no option suggested"},
        {{"--port", "65536"}, "(see marvok-sim --help)", "a bad value points to --help too"},
        {{"--fault-rate", "0.5"}, "which fault to inject (see marvok-sim --help)", "so does a bad combination"},
    };
    // Two ranges too long together are refused once 65,536 addresses are
    // in the plant: a second or more under sanitizers on a busy machine.
    constexpr auto refused_within = 30s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Program program(c.args);
        EXPECT_EQ(program.exit_status(refused_within), 2);
        const auto err = program.stderr_text();
        EXPECT_EQ(count_lines(err), 1) << err;
        EXPECT_EQ(err.rfind("marvok-sim: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
        EXPECT_EQ(program.rest_of_stdout(), "");  // never "listening on"
    }
}

TEST(SimCli, HelpTellsTheTruth)
{
    Program program({"--help"});
    EXPECT_EQ(program.exit_status(), 0);
    const auto help = program.rest_of_stdout();
    for (const char* text : {"--listen", "--port", "--fpm", "--f ", "--fault", "default 127.0.0.1", "default 502",
                             "default 350.0", "default 50.0", "silent", "close", "reset", "exception", "late:MS",
                             "split", "first-", "SIGTERM", "listening on", "FIRST-LAST", "--config",
                             "--fpm-wave", "--fpm-noise", "--f-wave", "--f-noise", "--fault-rate", "--seed",
                             "--dump", "sine", "square", "triangle", "ramp", "uniform", "gaussian", "SIGUSR1",
                             "Ctrl-C", "seed of", "--request-timeout", "--idle-timeout", "--max-connections",
                             "default 10000", "default 300000", "64 MiB"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
    EXPECT_EQ(program.stderr_text(), "");
}

TEST(SimCli, ARangeAcrossAnOctetServesAnInstrumentOnEachAddress)
{
    Listening listening;
    std::unique_ptr<PlantFile> file;
    auto program = start_listening(
        [&] {
            listening = fresh_range(4);
            // The second address, the octet's last, differs from the others.
            file = std::make_unique<PlantFile>(R"({"instruments": [{"listen": ")" + listening.addresses[1] +
                                               R"(", "f": 2.5}]})");
            listening.args.insert(listening.args.end(), {"--config", file->path()});
            return listening;
        },
        {"--f", "1.5"});
    ASSERT_EQ(listening.addresses.size(), 4u);
    EXPECT_TRUE(listening.addresses[1].ends_with(".255"));
    EXPECT_TRUE(listening.addresses[2].ends_with(".0"));
    for (std::size_t i = 0; i < listening.addresses.size(); ++i) {
        RawClient client(listening.addresses[i]);
        client.send(read_request(1, 4, 4, 2));
        EXPECT_EQ(value_of(client.receive_frame(wait).bytes), i == 1 ? 2.5f : 1.5f) << listening.addresses[i];
    }
    program->signal(SIGTERM);
    EXPECT_EQ(program->exit_status(wait), 0);
}

TEST(SimCli, DumpPrintsThePlantAndListensNowhere)
{
    RefusingAddress taken;  // bound already: listening there would fail
    PlantFile file(R"({"seed": 9, "defaults": {"fpm-noise": "gaussian:0.5"},
        "instruments": [{"listen": ")" + taken.address().text + R"(", "fault": "first-silent",
        "fault-rate": 0.25}]})");
    Program program({"--config", file.path(), "--listen", "127.0.0.7-127.0.0.8", "--f-wave", "ramp:3:5min",
                     "--max-connections", "40", "--dump"});
    EXPECT_EQ(program.exit_status(), 0);
    EXPECT_EQ(program.stderr_text(), "");
    const std::string rest = R"("fpm": 350, "fpm-wave": "none", "fpm-noise": "gaussian:0.5", "f": 50, )"
                             R"("f-wave": "ramp:3:300s", "f-noise": "none", )";
    EXPECT_EQ(program.rest_of_stdout(),
              "{\"port\": 502, \"seed\": 9,\n"
              " \"request-timeout\": 10000, \"idle-timeout\": 300000, \"max-connections\": 40,\n"
              " \"instruments\": [\n"
              "  {\"listen\": \"127.0.0.7\", " + rest + "\"fault\": \"none\", \"fault-rate\": 1},\n"
              "  {\"listen\": \"127.0.0.8\", " + rest + "\"fault\": \"none\", \"fault-rate\": 1},\n"
              "  {\"listen\": \"" + taken.address().text + "\", " + rest +
              "\"fault\": \"first-silent\", \"fault-rate\": 0.25}\n"
              "]}\n");
}

// What the command line takes, --dump writes as a plant file that --config
// reads back as the same plant: the largest float, special set points,
// every fault, the limits.
TEST(SimCli, DumpOfTheCommandLineLoadsBackAsTheSamePlant)
{
    const std::vector<std::vector<std::string>> lines = {
        {"--fpm", "3.4028235e38", "--f", "-1e-45"},  // the largest float; the smallest, rounded from a double
        {"--fpm", "nan", "--f", "-inf"},              // served as they are, written as text
        {"--fpm", "-0", "--fpm-wave", "sine:1:1ms:2.5ms", "--f-noise", "gaussian:1e-300"},  // phase kept within a period
        {"--fault", "split", "--fault-rate", "0.1", "--seed", "18446744073709551615"},        // the default pause named
        {"--fault", "first-late:3600000", "--idle-timeout", "0", "--request-timeout", "86400000"},
    };
    for (const auto& args : lines) {
        SCOPED_TRACE(args.front() + " " + args[1]);
        auto with = args;
        with.insert(with.end(), {"--listen", "127.0.0.3", "--listen", "::1", "--port", "1502", "--dump"});
        Program first(with);
        ASSERT_EQ(first.exit_status(), 0) << first.stderr_text();
        const auto text = first.rest_of_stdout();
        PlantFile file(text);
        Program again({"--config", file.path(), "--dump"});
        ASSERT_EQ(again.exit_status(), 0) << again.stderr_text();
        EXPECT_EQ(again.rest_of_stdout(), text);
    }
}

// A serving simulator says which seed it drew, so a run can be repeated.
TEST(SimCli, PrintsTheSeedOnceListening)
{
    for (const auto& extra : {std::vector<std::string>{"--seed", "77"}, std::vector<std::string>{}}) {
        std::vector<Loopback> addresses;
        auto program = start_on(addresses, 1, extra);
        const auto line = program->line(wait).value_or("");
        if (extra.empty()) {
            const auto seed = line.substr(5, line.find(' ', 5) - 5);
            EXPECT_EQ(line, "seed " + seed + " (--seed " + seed + " repeats this run)");
        } else {
            EXPECT_EQ(line, "seed 77 (--seed 77 repeats this run)");
        }
        program->signal(SIGTERM);
        EXPECT_EQ(program->exit_status(wait), 0);
    }
}

std::string unprivileged_port_start()
{
    std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    std::string value;
    return std::getline(file, value) ? value : "unknown";
}

// Port 502 without the privilege to bind it: the refusal says what would
// help. Run as root, the capability is taken away from the child.
TEST(SimCli, APrivilegedPortRefusedSaysHowToGetIt)
{
    const auto address = random_loopback();
    std::vector<std::string> argv{MARVOK_SIM_PROGRAM, "--listen", address.text};
    if (geteuid() == 0)
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set=-net_bind_service",
                                   "--inh-caps=-net_bind_service", "--"});
    RunningProgram program(argv);
    // Where anyone may bind port 502 the refusal cannot be shown: a failure,
    // not a pass (it is not so where the tests run: Debian's default is 1024).
    if (program.line(wait)) {
        program.signal(SIGTERM);
        FAIL() << "port 502 was bound without the capability (net.ipv4.ip_unprivileged_port_start is "
               << unprivileged_port_start() << "): the refusal cannot be shown here";
    }
    EXPECT_EQ(program.exit_status(wait), 2);
    EXPECT_EQ(program.stderr_text(wait),
              "marvok-sim: cannot listen on " + address.text +
                  ":502: Permission denied (port 502 needs root or the CAP_NET_BIND_SERVICE capability; run as "
                  "root, or use --port with a port from 1024 up)\n");
}

TEST(SimCli, Sigusr1PrintsAStatusLineAndServesOn)
{
    std::vector<Loopback> addresses;
    auto program = start_on(addresses, 2, {"--fault", "first-exception"});
    RawClient client(addresses[1].text);
    for (std::uint16_t id = 1; id <= 3; ++id) {
        client.send(read_request(id, 4, 0, 2));
        EXPECT_EQ(client.receive_frame(wait).status, RawClient::Status::data);
    }
    program->signal(SIGUSR1);
    EXPECT_EQ(program->error_line(wait),
              "marvok-sim: status: instruments 2, connections open 1, requests served 3, faults injected 1, "
              "connections cut 0");
    client.send(read_request(4, 4, 0, 2));
    EXPECT_EQ(client.receive_frame(wait).bytes.size(), 13u);
    program->signal(SIGUSR1);
    EXPECT_EQ(program->error_line(wait),
              "marvok-sim: status: instruments 2, connections open 1, requests served 4, faults injected 1, "
              "connections cut 0");
    program->signal(SIGTERM);
    EXPECT_EQ(program->exit_status(wait), 0);
    EXPECT_EQ(program->stderr_text(wait), "");
}

TEST(SimCli, RaisesTheDescriptorLimitOrSaysItCannot)
{
    constexpr std::size_t count = 300;
    // A soft limit below what 300 listeners need, a hard one above: raised.
    auto program = start_listening([] { return fresh_range(count); }, {},
                                   {"/usr/bin/prlimit", "--nofile=64:4096", "--", MARVOK_SIM_PROGRAM});
    program->signal(SIGTERM);
    EXPECT_EQ(program->exit_status(wait), 0);

    // A hard limit too low: one line, exit 2, before binding anything.
    const auto listening = fresh_range(count);
    std::vector<std::string> argv{"/usr/bin/prlimit", "--nofile=64:64", "--", MARVOK_SIM_PROGRAM};
    argv.insert(argv.end(), listening.args.begin(), listening.args.end());
    RunningProgram limited(argv);
    EXPECT_EQ(limited.exit_status(wait), 2);
    const auto err = limited.stderr_text(wait);
    EXPECT_EQ(err, "marvok-sim: 300 addresses need about 364 open descriptors, but this process may have only 64 "
                   "(raise the hard limit: ulimit -Hn, or LimitNOFILE for a service)\n");
    EXPECT_EQ(limited.rest_of_stdout(wait), "");
}

// Tests run host programs as children while an in-process instrument
// serves; a child must not keep the instrument's sockets open behind it.
TEST(SimProcess, ChildProcessesDoNotKeepItsSocketsOpen)
{
    auto instrument = std::make_unique<Instrument>();
    const auto address = instrument->address().text;
    RawClient client(address);
    client.send(read_request(1, 4, 0, 2));
    ASSERT_EQ(client.receive_frame(wait).bytes.size(), 13u);

    // Any long-running child will do: the program itself, on a port of its own.
    Program child({"--listen", random_loopback().text, "--port", "0"});
    ASSERT_TRUE(child.line());

    instrument.reset();
    const auto seen = client.receive_some(wait);
    EXPECT_EQ(seen.status, RawClient::Status::eof) << to_string(seen.status);
    EXPECT_THROW(RawClient{address}, std::runtime_error);  // refused, not held open by the child
}

}  // namespace
}  // namespace marvok::test
