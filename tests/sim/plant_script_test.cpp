// An instrument's "script" in a plant file: read with the file's checks and
// one-line errors, dumped so that it loads back as the very same steps, and
// applied from the first request a host makes.
#include "sim/config/plant_config.h"
#include "sim/config/plant_script.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "instrument.h"
#include "library.h"
#include "loopback.h"
#include "marvok.h"

namespace {

using marvok::sim::Step;
using Kind = Step::Kind;

class PlantFile {
public:
    explicit PlantFile(const std::string& text)
        : path_(std::filesystem::temp_directory_path() /
                ("plant-script-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".json"))
    {
        std::ofstream(path_) << text;
    }
    ~PlantFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

marvok::sim::PlantConfig resolve(const std::string& text)
{
    PlantFile file(text);
    marvok::sim::CommandLineLayer request;
    request.config = file.path();
    return marvok::sim::resolve_plant(request, 7);
}

bool same(const std::vector<Step>& a, const std::vector<Step>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].ms != b[i].ms || a[i].bytes != b[i].bytes)
            return false;
    return true;
}

// Every kind of step, with its own keys, reaches the instrument it names and
// no other; an address without a script gets none.
TEST(PlantScript, StepsReachTheInstrumentTheyName)
{
    const auto plant = resolve(R"({"instruments": [
        {"listen": "127.0.0.2-127.0.0.3"},
        {"listen": "127.0.0.2", "script": [{"step": "serve"}, {"step": "silent"}, {"step": "close"},
            {"step": "reset"}, {"step": "exception"}, {"step": "late", "ms": 5200},
            {"step": "split", "ms": 0}, {"step": "raw", "bytes": "00 01 fF"}]}]})");
    ASSERT_EQ(plant.instruments.size(), 2u);
    const auto& steps = plant.instruments[0].script;
    ASSERT_EQ(steps.size(), 8u);
    EXPECT_EQ(steps[5].kind, Kind::late);
    EXPECT_EQ(steps[5].ms, 5200);
    EXPECT_EQ(steps[6].kind, Kind::split);
    EXPECT_EQ(steps[7].bytes, (std::vector<std::uint8_t>{0x00, 0x01, 0xFF}));
    EXPECT_TRUE(plant.instruments[1].script.empty());
}

// A later entry's script replaces an earlier one's for the addresses both
// name, as a later entry's settings do.
TEST(PlantScript, TheLastEntryWins)
{
    const auto plant = resolve(R"({"instruments": [
        {"listen": "127.0.0.2", "script": [{"step": "silent"}, {"step": "close"}]},
        {"listen": "127.0.0.2", "script": [{"step": "reset"}]}]})");
    ASSERT_EQ(plant.instruments[0].script.size(), 1u);
    EXPECT_EQ(plant.instruments[0].script[0].kind, Kind::reset);
}

// A bad script is refused in one line naming the file and the very key.
TEST(PlantScript, BadScriptsSayWhereAndWhy)
{
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {R"("silent")", "instruments[0].script: must be a list of steps, not \"silent\""},
        {R"([{"ms": 5}])", "instruments[0].script[0]: a step is an object with \"step\" naming it"},
        {R"(["silent"])", "instruments[0].script[0]: a step is an object"},
        {R"([{"step": "sometimes"}])", "instruments[0].script[0].step: unknown step 'sometimes' (known: "},
        {R"([{"step": 4}])", "instruments[0].script[0].step: unknown step 4"},
        {R"([{"step": "late"}])", "instruments[0].script[0].ms: a late step needs ms, the delay"},
        {R"([{"step": "late", "ms": -1}])", "instruments[0].script[0].ms: must be a whole number of milliseconds from 0 to 3600000"},
        {R"([{"step": "late", "ms": 3600001}])", "instruments[0].script[0].ms: must be a whole number"},
        {R"([{"step": "late", "ms": 1.5}])", "instruments[0].script[0].ms: must be a whole number"},
        {R"([{"step": "serve", "ms": 5}])", "instruments[0].script[0].ms: not a key of a 'serve' step"},
        {R"([{"step": "late", "ms": 5, "bytes": "00"}])", "instruments[0].script[0].bytes: not a key of a 'late' step"},
        {R"([{"step": "raw", "bytes": "0"}])", "instruments[0].script[0].bytes: must be hex pairs"},
        {R"([{"step": "raw", "bytes": "0g"}])", "instruments[0].script[0].bytes: must be hex pairs"},
        {R"([{"step": "raw", "bytes": 5}])", "instruments[0].script[0].bytes: must be hex pairs"},
        {R"([{"step": "serve"}, {"step": "raw", "bytes": "00 01", "ms": 1}])", "instruments[0].script[1].ms: not a key of a 'raw' step"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        try {
            resolve(std::string(R"({"instruments": [{"listen": "127.0.0.2", "script": )") + c.script + "}]}");
            ADD_FAILURE() << "accepted";
        } catch (const marvok::sim::SettingError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
    // 261 bytes are one more than a frame can have.
    std::string long_raw;
    for (int i = 0; i < 261; ++i)
        long_raw += "00 ";
    EXPECT_THROW(resolve(R"({"instruments": [{"listen": "127.0.0.2", "script": [{"step": "raw", "bytes": ")" +
                         long_raw + R"("}]}]})"),
                 marvok::sim::SettingError);
    // A script is not a setting the defaults could give every instrument.
    EXPECT_THROW(resolve(R"({"defaults": {"script": []}})"), marvok::sim::SettingError);
}

// Any script, dumped and loaded again, is the same script step for step,
// and dumps again to the same text.
TEST(PlantScript, DumpLoadsBackAsTheSameSteps)
{
    std::mt19937 random(2024);
    for (int round = 0; round < 200; ++round) {
        std::vector<Step> script(random() % 12);
        for (Step& step : script) {
            step.kind = static_cast<Kind>(random() % 8);
            if (step.kind == Kind::late || step.kind == Kind::split)
                step.ms = static_cast<int>(random() % (marvok::sim::max_delay_ms + 1));
            if (step.kind == Kind::raw) {
                step.bytes.resize(random() % 261);
                for (auto& b : step.bytes)
                    b = static_cast<std::uint8_t>(random());
            }
        }
        marvok::sim::PlantConfig plant;
        plant.instruments.push_back({"127.0.0.2", {}, script});
        plant.instruments.push_back({"127.0.0.3", {}, {}});
        const std::string text = marvok::sim::dump(plant);
        const auto loaded = resolve(text);
        ASSERT_EQ(loaded.instruments.size(), 2u);
        ASSERT_TRUE(same(loaded.instruments[0].script, script)) << text;
        EXPECT_TRUE(loaded.instruments[1].script.empty());
        EXPECT_EQ(marvok::sim::dump(loaded), text);
    }
}

// A served plant applies its scripts from the first request on, then its
// fault: an exception answered first is retried by the library and served.
TEST(PlantScript, TheScriptIsAppliedFromTheFirstRequest)
{
    const auto address = marvok::test::random_loopback();
    const auto plant = resolve(R"({"instruments": [{"listen": ")" + address.text +
                               R"(", "fpm": 12.5, "fault": "silent", "script": [{"step": "exception"}, {"step": "serve"},
                                   {"step": "raw", "bytes": "00 00 00 00 00 03 01 84 0b"}]}]})");
    marvok::sim::Options options;
    options.plant = plant.instruments;
    options.port = 502;
    marvok::sim::Simulator simulator(std::move(options));
    simulator.start();
    const auto& a = address.parts;
    EXPECT_EQ(MARVOK_MODBUS_READ_FPM(a[0], a[1], a[2], a[3], 0), 12.5) << "exception, then served on the retry";
    // The raw exception, then the fault setting (silent) on the retry.
    EXPECT_EQ(MARVOK_MODBUS_READ_FPM(a[0], a[1], a[2], a[3], 0), MARVOK_RESULT_NO_REPLY);
}

}  // namespace
