// marvok-read.exe --diagnose under Wine, both word sizes, against the Linux
// simulator: for a handful of instruments it gives the same --json causes
// and evidence as the Linux tool does against the same instrument. (Not a
// reset: Wine delivers a peer's reset to a Windows program as a close.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "instrument.h"
#include "loopback.h"
#include "process.h"
#include "served.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using marvok::test::Holding;
using marvok::test::Served;

struct Arch {
    const char* name;
    const char* loader;
    const char* bin;
};

const std::vector<std::string> wine_env = {"WINEPREFIX=" MARVOK_WINEPREFIX, "WINEDEBUG=-all",
                                           "WINEDLLOVERRIDES=mscoree,mshtml="};

// What must agree between the two tools: the cause and the findings, each
// exchange's ending, byte count and cause, and each probe's outcome.
json essentials(const json& d)
{
    json e = {{"cause", d["cause"]}, {"findings", d["findings"]}, {"result", d["library"]["result"]}};
    for (const json& x : d["exchanges"])
        e["exchanges"].push_back({x["ending"], x["received"], x["cause"]});
    for (const json& p : d["probes"])
        e["probes"].push_back({p["probe"], p["outcome"]});
    if (d.contains("exception"))
        e["exception"] = d["exception"]["code"];
    return e;
}

json diagnose(const std::vector<std::string>& command)
{
    const auto r = marvok::test::run_process(command, 120s, wine_env);
    EXPECT_FALSE(r.timed_out) << r.err;
    try {
        return json::parse(r.out);
    } catch (const json::exception&) {
        ADD_FAILURE() << "not JSON: " << r.out << r.err;
        return json::object();
    }
}

struct Case {
    const char* name;
    const char* cause;
    std::function<std::unique_ptr<Served>()> make;
};

std::unique_ptr<Served> with_fault(const char* fault)
{
    marvok::sim::Options options;
    options.fault = *marvok::sim::parse_fault(fault);
    return std::make_unique<Holding<marvok::test::Instrument>>(options);
}

const Case cases[] = {
    {"answers", "ok", [] { return std::make_unique<Holding<marvok::test::Instrument>>(); }},
    {"nothing listens", "connect-refused", [] { return std::make_unique<Holding<marvok::test::RefusingAddress>>(); }},
    {"exception", "exception", [] { return with_fault("exception"); }},
    {"closes", "closed", [] { return with_fault("close"); }},
    {"swapped words", "ok",
     [] {
         auto instrument = std::make_unique<Holding<marvok::test::Instrument>>();
         instrument->held.sim().set_input_register(0, 0x43AF);
         instrument->held.sim().set_input_register(1, 0x2000);
         return instrument;
     }},
};

class WineDiagnose : public ::testing::TestWithParam<Arch> {};

// The Windows tool and the Linux tool give the same causes and evidence.
TEST_P(WineDiagnose, GivesTheSameCausesAsOnLinux)
{
    const Arch& arch = GetParam();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = [&](bool windows) {
            const auto served = c.make();
            const std::string address = served->address().text;
            if (windows)
                return diagnose({arch.loader, std::string(arch.bin) + "/marvok-read.exe", "--diagnose", address,
                                 "--json"});
            return diagnose({MARVOK_READ_PROGRAM, "--diagnose", address, "--json", "--library", MARVOK_LIBRARY});
        };
        const json linux_doc = run(false), windows_doc = run(true);
        EXPECT_EQ(linux_doc.value("cause", ""), c.cause) << linux_doc.dump(1);
        EXPECT_EQ(essentials(windows_doc), essentials(linux_doc))
            << "Windows:\n" << windows_doc.dump(1) << "\nLinux:\n" << linux_doc.dump(1);
    }
}

INSTANTIATE_TEST_SUITE_P(Arches, WineDiagnose,
                         ::testing::Values(Arch{"win64", MARVOK_WINE64, MARVOK_WIN64_BIN},
                                           Arch{"win32", MARVOK_WINE32, MARVOK_WIN32_BIN}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
