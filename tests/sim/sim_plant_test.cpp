// Plant files resolved into each instrument's settings: layered from the
// defaults up to an address's entries, the one-line errors of bad files,
// what --dump writes, and which files are read at all and how fast.
#include "sim/config/plant_config.h"
#include "sim_helpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

namespace marvok::test {
namespace {

using sim::Wave;

// Writes the text to a plant file through PlantFile, points the request's config at that file's
// path and resolves. The request is taken by value, so the caller's layer is not changed. 99 is
// the seed that resolve_plant falls back on when neither the file nor the request gives one.
sim::PlantConfig resolve(const std::string& file_text, sim::CommandLineLayer request = {})
{
    PlantFile file(file_text);
    request.config = file.path();
    return sim::resolve_plant(request, 99);
}

// Returns the settings of the first instrument whose address text matches exactly. The reference
// points into plant, so plant must outlive it. A missing address throws rather than yielding a
// default, so the calling test fails loudly.
const sim::Settings& settings_of(const sim::PlantConfig& plant, const std::string& address)
{
    for (const auto& instrument : plant.instruments)
        if (instrument.address == address)
            return instrument.settings;
    throw std::runtime_error("no instrument at " + address);
}

TEST(SimPlant, LayersFromDefaultsUpToEntriesForAnAddress)
{
    sim::CommandLineLayer request;
    request.listen = {"127.0.0.20"};
    request.flags.f = 7.0f;
    request.flags.fault = sim::parse_fault("exception");
    const auto plant = resolve(R"({
        "port": 1502, "seed": 11,
        "listen": "127.0.0.1-127.0.0.3",
        "defaults": {"fpm": 100, "fpm-wave": "sine:5:10s", "f": 1, "fault-rate": 0.5},
        "instruments": [
            {"listen": "127.0.0.2-127.0.0.3", "fpm": 200, "fpm-noise": "gaussian:0.1"},
            {"listen": ["127.0.0.3", "127.0.0.9"], "fault": "first-silent", "f-wave": "ramp:1:1s"}
        ]})",
                               request);
    // Port and seed come from the file here, because the request sets neither.
    EXPECT_EQ(plant.port, 1502);
    EXPECT_EQ(plant.seed, 11u);
    // Addresses are collected in the order the plant holds its instruments, so the comparison
    // below checks order as well as membership.
    std::vector<std::string> addresses;
    for (const auto& instrument : plant.instruments)
        addresses.push_back(instrument.address);
    // --listen's, the file's and its entries', once each, in the order first named.
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.20", "127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.9"}));

    // The file's defaults, under the flags.
    const auto& plain = settings_of(plant, "127.0.0.1");
    EXPECT_EQ(plain.fpm.value, 100.0f);
    EXPECT_EQ(plain.fpm.wave.shape, Wave::Shape::sine);
    EXPECT_EQ(plain.f.value, 7.0f);  // the flag beats the file's defaults
    EXPECT_EQ(plain.fault.mode, sim::FaultMode::exception);
    EXPECT_EQ(plain.fault.rate, 0.5);  // the rate of the defaults stays with the flag's fault

    // An entry beats the flags and the defaults, key by key.
    const auto& second = settings_of(plant, "127.0.0.2");
    // The first entry's fpm of 200 replaces the defaults' 100 for 127.0.0.2.
    EXPECT_EQ(second.fpm.value, 200.0f);
    EXPECT_EQ(second.fpm.noise.kind, sim::Noise::Kind::gaussian);
    EXPECT_EQ(second.fpm.wave.shape, Wave::Shape::sine);  // kept from the defaults

    // Two entries for one address: the later one's keys on top of the earlier one's.
    const auto& both = settings_of(plant, "127.0.0.3");
    EXPECT_EQ(both.fpm.value, 200.0f);
    // "first-silent" from the second entry parses into silent mode with first_only set.
    EXPECT_EQ(both.fault.mode, sim::FaultMode::silent);
    EXPECT_TRUE(both.fault.first_only);
    EXPECT_EQ(both.f.wave.shape, Wave::Shape::ramp);

    // Only the command line's address: defaults and flags.
    EXPECT_EQ(settings_of(plant, "127.0.0.20").fpm.value, 100.0f);

    // The command line's port and seed win over the file's.
    request.port = 0;
    // The port is set to 0 on the line above. A port of 0 still wins over the file's 1502, so a
    // port that is given but zero is told apart from one left unset.
    request.seed = 5;
    const auto flags_win = resolve(R"({"port": 1502, "seed": 11})", request);
    EXPECT_EQ(flags_win.port, 0);
    EXPECT_EQ(flags_win.seed, 5u);
}

// With an empty request and no config, no file is read. 1234 is the seed this run passes in.
TEST(SimPlant, WithoutAnAddressAnywhereServes127001)
{
    const auto plant = sim::resolve_plant({}, 1234);
    ASSERT_EQ(plant.instruments.size(), 1u);
    EXPECT_EQ(plant.instruments[0].address, "127.0.0.1");
    EXPECT_EQ(plant.port, 502);
    EXPECT_EQ(plant.seed, 1234u);  // no seed given: the one drawn for this run
    const auto& defaults = plant.instruments[0].settings;
    // The built-in defaults: fpm 350 and f 50, with no wave or noise, so fpm does not move.
    EXPECT_EQ(defaults.fpm.value, 350.0f);
    EXPECT_EQ(defaults.f.value, 50.0f);
    EXPECT_FALSE(defaults.fpm.moves());
    EXPECT_EQ(defaults.fault.mode, sim::FaultMode::none);
}

// Each case holds the file's text, a piece the error message must contain, and what the case
// covers.
TEST(SimPlant, BadFilesGetOneLineSayingWhereAndWhat)
{
    const struct {
        const char* text;
        const char* says;
        const char* why;
    } cases[] = {
        {"{\"fpm\": 1,}", ":1:11: syntax error", "a syntax error, with line and column"},
        {"{\n  \"defaults\": {\n    \"fpm\": 35O\n  }\n}", ":3:14: syntax error", "on a later line"},
        {"", ":1:1: syntax error", "an empty file"},
        {"[]", ": the plant must be a JSON object", "not an object"},
        {R"({"defualts": {}})", ": defualts: unknown key", "a misspelt key"},
        {R"({"defaults": {"fmp": 1}})", ": defaults.fmp: unknown key", "a misspelt setting"},
        {R"({"defaults": {"fpm": "350"}})", ": defaults.fpm: must be a number", "a number as text"},
        {R"({"defaults": {"fpm": 1e39}})", ": defaults.fpm: 1e+39 is beyond what a float holds", "too big"},
        {R"({"defaults": {"fpm-wave": "sine:20"}})", ": defaults.fpm-wave: wave 'sine:20' is not", "a bad wave"},
        {R"({"defaults": {"f-noise": "pink:1"}})", ": defaults.f-noise: unknown noise 'pink:1'", "a bad noise"},
        {R"({"defaults": {"fault": "sometimes"}})", ": defaults.fault: unknown fault mode", "a bad fault"},
        {R"({"defaults": {"fault-rate": 1.5}})", ": defaults.fault-rate: must be from 0 to 1", "a rate above 1"},
        {R"({"defaults": []})", ": defaults: must be an object", "defaults not an object"},
        {R"({"instruments": {"listen": "127.0.0.1"}})", ": instruments: must be a list", "entries not a list"},
        {R"({"instruments": [{"fpm": 1}]})", ": instruments[0]: has no listen", "an entry for no address"},
        {R"({"instruments": [{"listen": "127.0.0.1"}, {"listen": "127.0.0.9-127.0.0.1"}]})",
         ": instruments[1].listen: range '127.0.0.9-127.0.0.1' runs backwards", "a bad range, in the second entry"},
        {R"({"instruments": [{"listen": []}]})", ": instruments[0].listen: must be an address", "no address in it"},
        {R"({"listen": ["127.0.0.1", 5]})", ": listen[1]: must be a string", "an address as a number"},
        {R"({"listen": "10.0.0.0-10.2.0.0"})", "more than 65536", "too many addresses"},
        {R"({"port": 70000})", ": port: must be a whole number from 0 to 65535", "a port out of range"},
        {R"({"port": 502.5})", ": port: must be a whole number", "a fraction of a port"},
        {R"({"seed": -1})", ": seed: must be a whole number", "a negative seed"},
        {R"({"port": 502, "port": 503})", ": key 'port' is given twice", "a key twice: one would be lost"},
        {R"({"instruments": [{"listen": "127.0.0.1"}, {"listen": "127.0.0.2", "fpm": 1, "fpm": 2}]})",
         ": instruments[1]: key 'fpm' is given twice", "a key twice in an entry, named by its place"},
        {R"({"defaults": {"fpm": 1e400}})", ": defaults.fpm: number 1e400 is beyond what a double holds",
         "a number beyond a double, by its key"},
        {R"({"instruments": [{"listen": "127.0.0.1", "fault-rate": -1e400}]})",
         ": instruments[0].fault-rate: number -1e400 is beyond", "the same, negative, in an entry"},
        {R"({"port": 1e999})", ": port: number 1e999 is beyond", "the same at the top"},
        {R"({"listen": ["127.0.0.1", 2e308]})", ": listen[1]: number 2e308 is beyond", "the same in a list"},
        {"1e400", ": number 1e400 is beyond", "the same as the whole document"},
        {R"({"defaults": {"fpm": 3.4028236e38}})", ": defaults.fpm: 3.4028236e+38 is beyond what a float holds",
         "past the largest float by more than rounding"},
        {R"({"defaults": {"fpm": "fast"}})", R"(: defaults.fpm: must be a number, or "nan", "inf" or "-inf")",
         "text other than a non-finite set point"},
        {R"({"defaults": {"f": "1.5"}})", ": defaults.f: must be a number", "a finite number as text"},
        {R"({"defaults": {"fpm-wave": "sine:1:1e-320"}})", ": defaults.fpm-wave: the period of wave", 
         "a period too short to read a wave from (it served NaN)"},
        {R"({"request-timeout": -1})", ": request-timeout: must be a whole number from 0 to 86400000",
         "a negative time-out"},
        {R"({"idle-timeout": 86400001})", ": idle-timeout: must be a whole number from 0 to 86400000",
         "a time-out over a day"},
        {R"({"max-connections": 1.5})", ": max-connections: must be a whole number from 0 to 1000000",
         "a fraction of a connection"},
        {R"({"defaults": {"fpm": 3e38, "fpm-wave": "sine:1e38:1s"}})",
         "127.0.0.1: FPM 3e+38 with wave sine:1e+38:1s and noise none can go beyond what a float holds",
         "a wave that would overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PlantFile file(c.text);
        sim::CommandLineLayer request;
        request.config = file.path();
        try {
            sim::resolve_plant(request, 0);
            // Reaching this line means a bad file was accepted.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const sim::PlantError& e) {
            const std::string what = e.what();
            // Only a substring is checked, so a message may carry more detail than the case names.
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            // Every error has to fit on one line.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
            // A piece that starts with ':' follows the file's path. rfind from position 0 finds a
            // match only at the start, so it works as a starts-with test.
            if (std::string(c.says).starts_with(":")) {
                EXPECT_EQ(what.rfind(file.path(), 0), 0u) << what;  // names the file first
            }
        }
    }
    // A file that cannot be opened gives an exact message: the path, then the system's reason.
    sim::CommandLineLayer missing;
    missing.config = "/nonexistent/plant.json";
    EXPECT_THROW(
        {
            try {
                sim::resolve_plant(missing, 0);
            } catch (const sim::PlantError& e) {
                // The expected text is compared in full. Rethrowing lets EXPECT_THROW confirm that
                // a PlantError was thrown at all.
                EXPECT_STREQ(e.what(), "/nonexistent/plant.json: cannot read it: No such file or directory");
                throw;
            }
        },
        sim::PlantError);
}

TEST(SimPlant, TheExampleFileIsAValidPlant)
{
    sim::CommandLineLayer request;
    // MARVOK_SIM_EXAMPLES is a string literal joined at compile time to the file name.
    request.config = MARVOK_SIM_EXAMPLES "/plant.json";
    const auto plant = sim::resolve_plant(request, 0);
    EXPECT_EQ(plant.instruments.size(), 200u);
    EXPECT_EQ(plant.seed, 2024u);
    EXPECT_EQ(settings_of(plant, "127.0.1.1").fpm.wave.shape, Wave::Shape::ramp);
    EXPECT_EQ(settings_of(plant, "127.0.1.120").fault.rate, 0.05);
    EXPECT_FALSE(settings_of(plant, "127.0.1.200").fpm.moves());
}

// Both --listen addresses come first. The entry affects only 127.0.0.10.
TEST(SimPlant, DumpWritesAPlantFileWithEverySettingOfEachInstrument)
{
    sim::CommandLineLayer request;
    request.listen = {"127.0.0.9-127.0.0.10"};
    request.seed = 3;
    const auto plant = resolve(R"({"idle-timeout": 20000, "instruments": [{"listen": "127.0.0.10", "fpm": 12.5,
        "fpm-wave": "square:2:1s", "f-noise": "0.25", "fault": "late:300", "fault-rate": 0.05}]})",
                               request);
    // Every key of every instrument is written, including those left at their defaults. The bare
    // noise "0.25" comes out as "uniform:0.25", and request-timeout shows its default of 10000.
    EXPECT_EQ(sim::dump(plant),
              "{\"port\": 502, \"seed\": 3,\n"
              " \"request-timeout\": 10000, \"idle-timeout\": 20000, \"max-connections\": 0,\n"
              " \"instruments\": [\n"
              "  {\"listen\": \"127.0.0.9\", \"fpm\": 350, \"fpm-wave\": \"none\", \"fpm-noise\": \"none\", \"f\": 50, "
              "\"f-wave\": \"none\", \"f-noise\": \"none\", \"fault\": \"none\", \"fault-rate\": 1},\n"
              "  {\"listen\": \"127.0.0.10\", \"fpm\": 12.5, \"fpm-wave\": \"square:2:1s\", \"fpm-noise\": \"none\", "
              "\"f\": 50, \"f-wave\": \"none\", \"f-noise\": \"uniform:0.25\", \"fault\": \"late:300\", "
              "\"fault-rate\": 0.05}\n"
              "]}\n");
}

// What is not a plant file of bounded size is refused before it is read.
TEST(SimPlant, OnlyARegularFileOfBoundedSizeIsRead)
{
    // The process id in the folder name keeps runs that happen at the same time apart.
    const auto folder = std::filesystem::temp_directory_path() / ("marvok-plant-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto fifo = folder / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would block for ever
    const auto big = folder / "big.json";
    // The file is written with "{}" first, so only its size can make it fail.
    std::ofstream(big) << "{}";
    std::filesystem::resize_file(big, sim::max_plant_file_size + 1);  // sparse: quick to make
    const struct {
        std::string path;
        const char* says;  // empty: accepted
        const char* why;
    } cases[] = {
        {"/dev/zero", "cannot read it: it is not a regular file", "a device without end"},
        {fifo.string(), "cannot read it: it is not a regular file", "a pipe, which could block or never end"},
        {folder.string(), "cannot read it: it is a folder", "a folder"},
        {big.string(), "it is larger than 64 MiB, the most a plant file may be", "one byte over the limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sim::CommandLineLayer request;
        request.config = c.path;
        try {
            sim::resolve_plant(request, 0);
            EXPECT_STREQ(c.says, "") << "accepted";
        } catch (const sim::PlantError& e) {
            // The whole message must match: path, ": ", then the reason.
            EXPECT_EQ(std::string(e.what()), c.path + ": " + c.says);
        }
    }
    std::filesystem::remove_all(folder);
}

// Entries cost the same however many come before them: a plant file of 16
// times the entries takes well under 16 squared times as long.
TEST(SimPlant, LargeFilesParseInLinearTime)
{
    const auto file_of = [](std::size_t entries) {
        std::string text = R"({"instruments": [)";
        for (std::size_t i = 0; i < entries; ++i)
            text += std::string(i ? "," : "") + R"({"listen": "127.0.)" + std::to_string(i >> 8 & 255) + "." +
                    std::to_string(i & 255) + R"(", "fpm": )" + std::to_string(i) + "}";
        return std::make_unique<PlantFile>(text + "]}");
    };
    const auto seconds = [](const PlantFile& file) {
        sim::CommandLineLayer request;
        request.config = file.path();
        // The processor time the parse took, the quickest of three: time
        // the process spent waiting for a core on a busy machine is not
        // the parse's.
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            // std::clock counts processor time used by this process, not wall time.
            const auto start = std::clock();
            EXPECT_NO_THROW(sim::resolve_plant(request, 0));
            best = std::min(best, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
        }
        return best;
    };
    const auto small = file_of(1'000), large = file_of(16'000);
    // The floor of 1e-4 s keeps the ratio finite when the small file parses faster than the clock
    // can measure. A reading of 0 s is divided as 1e-4 s.
    const double ratio = seconds(*large) / std::max(seconds(*small), 1e-4);
    // Linear gives about 16; the quadratic parse gave about 250.
    EXPECT_LT(ratio, 64) << "16 times the entries took " << ratio << " times as long";
}

}  // namespace
}  // namespace marvok::test
