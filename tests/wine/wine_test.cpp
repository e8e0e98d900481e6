// The Windows DLLs under Wine, loaded at run time by a Windows host and
// resolved by name and by ordinal, against the in-process instrument.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instrument.h"
#include "loopback.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

struct Arch {
    const char* name;
    const char* loader;  // Wine's loader for this word size
    const char* bin;     // the Windows build's bin folder
};

std::string without_cr(const std::string& out)
{
    std::string text;  // Windows writes CRLF
    for (char ch : out)
        if (ch != '\r')
            text += ch;
    return text;
}

std::string host_output(const Arch& arch, const char* mode,
                        const std::array<std::int16_t, 4>& parts, int delay)
{
    const std::string bin = arch.bin;
    std::vector<std::string> argv = {arch.loader, bin + "/load_host.exe", mode,
                                     bin + "/Marvok.dll"};
    for (auto p : parts)
        argv.push_back(std::to_string(p));
    argv.push_back(std::to_string(delay));
    const auto result = marvok::test::run_process(argv, 60s);
    EXPECT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return without_cr(result.out);
}

class WineDll : public ::testing::TestWithParam<Arch> {};

TEST_P(WineDll, ByNameAndByOrdinalReadBothMeasurements)
{
    marvok::test::Instrument instrument;
    instrument.sim().set_fpm(350.25f);
    instrument.sim().set_f(-12.5f);
    for (const char* mode : {"name", "ordinal"})
        EXPECT_EQ(host_output(GetParam(), mode, instrument.address().parts, 100),
                  "revision 103\nfpm 350.25\nf -12.5\n")
            << mode;
}

TEST_P(WineDll, SentinelsComeBackAsNumbers)
{
    marvok::test::RefusingAddress nobody;
    EXPECT_EQ(host_output(GetParam(), "name", nobody.address().parts, 0),
              "revision 103\nfpm 99999\nf 99999\n");

    EXPECT_EQ(host_output(GetParam(), "ordinal", {-1, 0, 0, 1}, 0),
              "revision 103\nfpm 99999\nf 99999\n");

    marvok::sim::Options options;
    options.fault = *marvok::sim::parse_fault("exception");
    marvok::test::Instrument failing(options);
    EXPECT_EQ(host_output(GetParam(), "name", failing.address().parts, 0),
              "revision 103\nfpm 99998\nf 99998\n");
}

TEST_P(WineDll, RetryAfterAFirstFaultGetsTheValue)
{
    marvok::sim::Options options;
    options.fault = *marvok::sim::parse_fault("first-exception");
    options.f = 2.5f;
    options.fpm = 4.0f;
    marvok::test::Instrument instrument(options);
    EXPECT_EQ(host_output(GetParam(), "ordinal", instrument.address().parts, 0),
              "revision 103\nfpm 4\nf 2.5\n");
}

TEST_P(WineDll, HostToolReadsThroughTheDll)
{
    marvok::test::Instrument instrument;
    instrument.sim().set_fpm(12.75f);
    instrument.sim().set_f(0.5f);
    const std::string bin = GetParam().bin;
    const auto read = marvok::test::run_process(
        {GetParam().loader, bin + "/marvok-read.exe", instrument.address().text}, 60s);
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(without_cr(read.out), "FPM 12.75\nF 0.5\n");

    marvok::test::RefusingAddress nobody;
    const auto refused = marvok::test::run_process(
        {GetParam().loader, bin + "/marvok-read.exe", nobody.address().text}, 60s);
    EXPECT_EQ(refused.exit_code, 3) << refused.err;
    EXPECT_NE(refused.err.find("no connection"), std::string::npos) << refused.err;
}

TEST_P(WineDll, AReplyInPiecesGivesItsValue)
{
    // The header, then the rest 300 ms later: gathered within the one wait.
    marvok::sim::Options options;
    options.fault = *marvok::sim::parse_fault("split:300");
    options.fpm = 31.25f;
    options.f = -7.75f;
    marvok::test::Instrument instrument(options);
    EXPECT_EQ(host_output(GetParam(), "name", instrument.address().parts, 0),
              "revision 103\nfpm 31.25\nf -7.75\n");
}

TEST_P(WineDll, FourThreadsCallingAtOnceEachGetTheirOwnInstrumentsResult)
{
    // A thread per instrument, each instrument failing in its own way; the
    // calls run one after another, so each thread sees only its own
    // instrument, every socket is closed and every start has its stop.
    struct Line {
        const char* fault;
        float fpm, f;
        const char* results;  // of 6 calls: FPM, F, FPM, ...
    };
    const Line lines[] = {
        {"none", 1.5f, 2.5f, "1.5 2.5 1.5 2.5 1.5 2.5"},
        {"first-exception", 3.5f, 4.5f, "3.5 4.5 3.5 4.5 3.5 4.5"},  // each retry's value
        {"split:30", 5.5f, 6.5f, "5.5 6.5 5.5 6.5 5.5 6.5"},        // gathered
        {"exception", 7.5f, 8.5f, "99998 99998 99998 99998 99998 99998"},
    };
    std::vector<std::unique_ptr<marvok::test::Instrument>> instruments;
    const std::string bin = GetParam().bin;
    std::vector<std::string> argv = {GetParam().loader, bin + "/threads_host.exe", bin + "/Marvok.dll", "6"};
    std::string expected;
    for (const Line& line : lines) {
        marvok::sim::Options options;
        options.fault = *marvok::sim::parse_fault(line.fault);
        options.fpm = line.fpm;
        options.f = line.f;
        instruments.push_back(std::make_unique<marvok::test::Instrument>(options));
        argv.push_back(instruments.back()->address().text);
        expected += std::to_string(&line - lines) + ": " + line.results + "\n";
    }
    const auto result = marvok::test::run_process(argv, 90s);
    EXPECT_FALSE(result.timed_out) << result.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // 10093: Windows Sockets is no longer started once the host's threads
    // are done, so no start of the library was left without its stop.
    EXPECT_EQ(without_cr(result.out), expected + "cleanup -1 10093\n");
    for (const auto& instrument : instruments) {
        for (int i = 0; i < 400 && instrument->sim().connections_open() > 0; ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(instrument->sim().connections_open(), 0) << "a socket was left open";
        EXPECT_EQ(instrument->sim().connections_accepted(), 6);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WineDll,
    ::testing::Values(Arch{"x86_64", MARVOK_WINE64, MARVOK_WIN64_BIN},
                      Arch{"i686", MARVOK_WINE32, MARVOK_WIN32_BIN}),
    [](const ::testing::TestParamInfo<Arch>& info) { return std::string(info.param.name); });

}  // namespace
