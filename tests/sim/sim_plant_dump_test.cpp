// Property: over generated plants with extreme and special values, --dump's
// text is a plant file that loads back as exactly the plant dumped; and the
// largest plant's dump fits the size a plant file may have.
#include "sim/config/plant_config.h"
#include "sim_helpers.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>

namespace marvok::test {
namespace {

// Every field of two plants, floats bit for bit (a NaN equals a NaN of the
// same sign, and -0 is not 0).
void expect_same_plant(const sim::PlantConfig& a, const sim::PlantConfig& b)
{
    const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.seed, b.seed);
    EXPECT_EQ(a.limits.request_timeout, b.limits.request_timeout);
    EXPECT_EQ(a.limits.idle_timeout, b.limits.idle_timeout);
    EXPECT_EQ(a.limits.max_connections, b.limits.max_connections);
    ASSERT_EQ(a.instruments.size(), b.instruments.size());
    for (std::size_t i = 0; i < a.instruments.size(); ++i) {
        const auto &x = a.instruments[i], &y = b.instruments[i];
        SCOPED_TRACE(x.address);
        EXPECT_EQ(x.address, y.address);
        for (const auto m : {&sim::Settings::fpm, &sim::Settings::f}) {
            const auto &p = x.settings.*m, &q = y.settings.*m;
            EXPECT_EQ(bits(p.value), bits(q.value));
            EXPECT_EQ(p.wave.shape, q.wave.shape);
            EXPECT_EQ(p.wave.amplitude, q.wave.amplitude);
            EXPECT_EQ(p.wave.period, q.wave.period);
            EXPECT_EQ(p.wave.phase, q.wave.phase);
            EXPECT_EQ(p.noise.kind, q.noise.kind);
            EXPECT_EQ(p.noise.size, q.noise.size);
        }
        const auto &f = x.settings.fault, &g = y.settings.fault;
        EXPECT_EQ(f.mode, g.mode);
        EXPECT_EQ(f.first_only, g.first_only);
        EXPECT_EQ(f.ms, g.ms);
        EXPECT_EQ(f.rate, g.rate);
    }
}

// A plant of `count` instruments with settings drawn from `random` across
// their whole ranges: extreme and special set points, waves and noise of any
// size that still fit a float, every fault mode, IPv4 and IPv6.
sim::PlantConfig generated_plant(sim::Random& random, std::size_t count)
{
    const auto pick = [&](std::uint64_t n) { return random.next() % n; };
    // Any double of any magnitude, from tiny to huge, either sign.
    const auto any_double = [&](int low, int high) {
        const double x = (1 + random.uniform()) * std::ldexp(1.0, low + static_cast<int>(pick(high - low + 1)));
        return pick(2) ? -x : x;
    };
    sim::PlantConfig plant;
    plant.port = static_cast<std::uint16_t>(pick(65536));
    plant.seed = random.next();
    plant.limits.request_timeout = std::chrono::milliseconds(pick(sim::max_timeout.count() + 1));
    plant.limits.idle_timeout = std::chrono::milliseconds(pick(2) ? 0 : pick(sim::max_timeout.count() + 1));
    plant.limits.max_connections = pick(sim::max_connections_limit + 1);
    const char* const faults[] = {"none",   "silent",     "close",       "reset",        "exception",
                                  "late:0", "late:3600000", "split",     "split:7",      "first-silent",
                                  "first-close", "first-late:300", "first-split:1", "first-exception"};
    for (std::size_t i = 0; i < count; ++i) {
        sim::Settings settings;
        for (const auto m : {&sim::Settings::fpm, &sim::Settings::f}) {
            auto& measurement = settings.*m;
            const float specials[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                      std::numeric_limits<float>::denorm_min(), -0.0f,
                                      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                                      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
            measurement.value = pick(4) == 0 ? specials[pick(std::size(specials))]
                                             : static_cast<float>(any_double(-149, 100));
            if (pick(2)) {
                measurement.wave.shape = static_cast<sim::Wave::Shape>(1 + pick(4));
                measurement.wave.amplitude = any_double(-1074, 120);
                measurement.wave.period = std::abs(any_double(-10, 1000));
                if (pick(2))
                    measurement.wave.phase = std::fmod(any_double(-20, 1020), measurement.wave.period);
            }
            if (pick(2)) {
                measurement.noise.kind = static_cast<sim::Noise::Kind>(1 + pick(2));
                measurement.noise.size = std::abs(any_double(-1074, 100));
            }
            if (!measurement.fits_float())
                measurement.wave = {};
            if (!measurement.fits_float())
                measurement.noise = {};
        }
        settings.fault = *sim::parse_fault(faults[pick(std::size(faults))]);
        settings.fault.rate = pick(3) == 0 ? static_cast<double>(pick(2)) : random.uniform();
        const auto n = 1 + i;
        const std::string address =
            pick(4) == 0 ? "fd00::" + std::to_string(n % 10000) + ":" + std::to_string(n / 10000)
                         : "127." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
                               std::to_string(n & 255);
        plant.instruments.push_back({sim::expand_range(address).front(), settings});
    }
    return plant;
}

// Property: over generated plants, --dump's text is a plant file that loads
// as exactly the plant dumped, and dumps again to the same text.
TEST(SimPlant, DumpReadsBackAsTheSamePlant)
{
    sim::Random random(20261212);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto plant = generated_plant(random, 1 + round * 5);
        const auto text = sim::dump(plant);
        PlantFile file(text);
        sim::CommandLineLayer request;
        request.config = file.path();
        sim::PlantConfig loaded;
        try {
            loaded = sim::resolve_plant(request, 0);
        } catch (const sim::PlantError& e) {
            FAIL() << e.what() << "\n" << text;
        }
        expect_same_plant(plant, loaded);
        EXPECT_EQ(sim::dump(loaded), text);
    }
}

// A full plant's dump stays well within the size a plant file may have.
TEST(SimPlant, TheLargestPlantsDumpFitsTheFileLimit)
{
    sim::Random random(7);
    auto plant = generated_plant(random, 1);
    auto widest = plant.instruments.front();
    widest.address = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    for (const auto m : {&sim::Settings::fpm, &sim::Settings::f}) {
        widest.settings.*m = {-1.17549435e-38f, {sim::Wave::Shape::triangle, -1.2345678901234567e-300,
                                                 1.2345678901234567e+300, -1.2345678901234567e-299},
                              {sim::Noise::Kind::gaussian, 1.2345678901234567e-300}};
    }
    widest.settings.fault = *sim::parse_fault("first-late:3600000");
    widest.settings.fault.rate = 0.12345678901234567;
    plant.instruments.assign(sim::max_addresses, widest);
    EXPECT_LT(sim::dump(plant).size() * 2, sim::max_plant_file_size);
}

}  // namespace
}  // namespace marvok::test
