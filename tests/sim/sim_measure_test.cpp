// A plant's measurements on paper: address ranges, and how measurements
// move (waves and seeded noise, as pure functions of time), each read from
// its text form and printed back, with the one-line errors of bad ones.
#include "sim/config/plant_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace marvok::test {
namespace {

using sim::Wave;

TEST(SimRange, ExpandsToEveryAddressInOrder)
{
    const struct {
        const char* text;
        std::size_t count;
        const char* first;
        const char* last;
        const char* why;
    } cases[] = {
        {"127.0.0.10", 1, "127.0.0.10", "127.0.0.10", "one address is a range of one"},
        {"127.0.0.10-127.0.0.10", 1, "127.0.0.10", "127.0.0.10", "equal ends"},
        {"127.0.0.10-127.0.0.250", 241, "127.0.0.10", "127.0.0.250", "within one octet"},
        {"127.0.1.250-127.0.2.5", 12, "127.0.1.250", "127.0.2.5", "across the last octet"},
        {"127.255.255.255-128.0.0.1", 3, "127.255.255.255", "128.0.0.1", "carries into the first octet"},
        {"255.255.255.254-255.255.255.255", 2, "255.255.255.254", "255.255.255.255", "the top, without wrapping"},
        {"127.0.0.1-127.0.39.16", 10000, "127.0.0.1", "127.0.39.16", "the plant benchmark's 10,000"},
        {"127.0.0.0-127.0.255.255", 65536, "127.0.0.0", "127.0.255.255", "the most a range may have"},
        {"::1-::3", 3, "::1", "::3", "IPv6"},
        {"fe80::ffff-fe80::1:1", 3, "fe80::ffff", "fe80::1:1", "IPv6 across a group of 16 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The checks rest on the returned vector holding text addresses in ascending order, since
        // front and back must be the two ends as written.
        const auto addresses = sim::expand_range(c.text);
        ASSERT_EQ(addresses.size(), c.count);
        EXPECT_EQ(addresses.front(), c.first);
        EXPECT_EQ(addresses.back(), c.last);
    }
    // Every address once, each one more than the one before.
    const auto across = sim::expand_range("127.0.1.254-127.0.2.1");
    EXPECT_EQ(across, (std::vector<std::string>{"127.0.1.254", "127.0.1.255", "127.0.2.0", "127.0.2.1"}));
}

// Each case gives only a part of the error message, so the wording around it may change freely.
TEST(SimRange, BadRangesSayWhatIsWrong)
{
    const struct {
        const char* text;
        const char* says;
        const char* why;
    } cases[] = {
        {"127.0.0.5-127.0.0.1", "runs backwards", "the first address after the last"},
        {"127.0.0.1-::1", "mixes IPv4 and IPv6", "two families"},
        {"127.0.0.0-127.1.0.0", "more than 65536", "one address too many"},
        {"::-ffff::", "more than 65536", "far too many, beyond 64 bits"},
        {"127.0.0.1-", "'' is not a numeric", "no last address"},
        {"-127.0.0.1", "'' is not a numeric", "no first address"},
        {"127.0.0.1-127.0.0.2-127.0.0.3", "'127.0.0.2-127.0.0.3' is not", "two dashes"},
        {"localhost", "'localhost' is not a numeric", "a name"},
        {"127.0.0.1/8", "'127.0.0.1/8' is not a numeric", "a network"},
        {"", "'' is not a numeric", "nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            // Only std::invalid_argument is caught; any other exception escapes the loop and fails
            // the test.
            sim::expand_range(c.text);
            // ADD_FAILURE rather than FAIL keeps the loop going, so one accepted range does not
            // hide the rest.
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(SimWave, ValuesAtGivenTimes)
{
    // With amplitude 1 and a period of 8 s, a quarter period is 2 s. The expected values in the
    // table show a phase of 2 acting as 2 s added to the time.
    const auto wave = [](Wave::Shape shape, double phase = 0) { return Wave{shape, 1.0, 8.0, phase}; };
    const struct {
        Wave wave;
        double seconds;
        double expected;
        const char* why;
    } cases[] = {
        {wave(Wave::Shape::sine), 0, 0, "sine starts at the set point"},
        {wave(Wave::Shape::sine), 2, 1, "and peaks a quarter period in"},
        {wave(Wave::Shape::sine), 6, -1, "its trough at three quarters"},
        {wave(Wave::Shape::sine), 16 + 2, 1, "periodic"},
        {wave(Wave::Shape::sine), -2, -1, "before time 0 too"},
        {wave(Wave::Shape::sine, 2), 0, 1, "a phase shifts the start"},
        {wave(Wave::Shape::square), 0, 1, "square: high for the first half"},
        {wave(Wave::Shape::square), 3.99, 1, "up to the middle"},
        {wave(Wave::Shape::square), 4, -1, "low for the second half"},
        {wave(Wave::Shape::triangle), 1, 0.5, "triangle: straight up from 0"},
        {wave(Wave::Shape::triangle), 2, 1, "its peak with the sine's"},
        {wave(Wave::Shape::triangle), 4, 0, "through 0 at half a period"},
        {wave(Wave::Shape::triangle), 6, -1, "its trough with the sine's"},
        {wave(Wave::Shape::triangle), 7, -0.5, "and back up"},
        {wave(Wave::Shape::ramp), 0, -1, "ramp: starts at the bottom"},
        {wave(Wave::Shape::ramp), 4, 0, "climbs through the set point"},
        {wave(Wave::Shape::ramp), 7.9, 0.975, "nearly to the top"},
        {wave(Wave::Shape::ramp), 8, -1, "then drops back"},
        {wave(Wave::Shape::none), 3, 0, "no wave: constant"},
    };
    // The ramp rises from -1 by 2 per period, so at 7.9 s it is -1 + 2 × 7.9 / 8 = 0.975.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_NEAR(c.wave.unit_at(c.seconds), c.expected, 1e-9);
    }
    // Around the set point, scaled by the amplitude.
    sim::Measurement fpm{350.0f, Wave{Wave::Shape::sine, 20, 60, 0}, {}};
    sim::Random random(1);
    EXPECT_FLOAT_EQ(fpm.at(15, random), 370.0f);
    EXPECT_FLOAT_EQ(fpm.at(45, random), 330.0f);
}

TEST(SimWave, TextFormsReadAndPrintBack)
{
    const struct {
        const char* text;
        Wave::Shape shape;
        double amplitude, period, phase;
        const char* printed;
    } good[] = {
        {"sine:20:60s", Wave::Shape::sine, 20, 60, 0, "sine:20:60s"},
        {"square:1.5:500ms", Wave::Shape::square, 1.5, 0.5, 0, "square:1.5:0.5s"},
        {"triangle:-3:2min", Wave::Shape::triangle, -3, 120, 0, "triangle:-3:120s"},  // upside down
        {"ramp:10:1h:15min", Wave::Shape::ramp, 10, 3600, 900, "ramp:10:3600s:900s"},
        {"sine:+2:30", Wave::Shape::sine, 2, 30, 0, "sine:2:30s"},  // bare seconds
        {"none", Wave::Shape::none, 0, 1, 0, "none"},
    };
    // Durations are read in ms, min, h or bare seconds and always printed in seconds. An optional
    // fourth part is the phase, so 15min becomes 900s.
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        const auto wave = sim::parse_wave(c.text);
        EXPECT_EQ(wave.shape, c.shape);
        EXPECT_DOUBLE_EQ(wave.amplitude, c.amplitude);
        EXPECT_DOUBLE_EQ(wave.period, c.period);
        EXPECT_DOUBLE_EQ(wave.phase, c.phase);
        EXPECT_EQ(sim::to_string(wave), c.printed);
        // The printed form must read back to the same text, so to_string and parse_wave stay
        // inverses.
        EXPECT_EQ(sim::to_string(sim::parse_wave(c.printed)), c.printed);
    }
    // Every entry must throw std::invalid_argument; the stream text quotes it so an empty string
    // is visible in the failure.
    const char* const bad[] = {
        "",                  // nothing
        "sine",              // no amplitude or period
        "sine:20",           // no period
        "sine:20:60s:1s:2",  // too many parts
        "saw:20:60s",        // unknown shape
        "sine:x:60s",        // amplitude not a number
        "sine:inf:60s",      // nor infinite
        "sine:20:0s",        // a period of nothing
        "sine:20:-5s",       // a negative period
        "sine:20:60sec",     // unknown unit
        "sine:20:60 s",      // no spaces
        "Sine:20:60s",       // names are exact
        "sine:20:1e400s",    // beyond a double
    };
    for (const char* text : bad)
        EXPECT_THROW(sim::parse_wave(text), std::invalid_argument) << '"' << text << '"';
}

TEST(SimNoise, TextForms)
{
    using K = sim::Noise::Kind;
    const struct {
        const char* text;
        K kind;
        double size;
        const char* printed;
    } good[] = {
        {"0.5", K::uniform, 0.5, "uniform:0.5"},  // a bare size is uniform
        {"uniform:2", K::uniform, 2, "uniform:2"},
        {"gaussian:0.25", K::gaussian, 0.25, "gaussian:0.25"},
        {"0", K::none, 0, "none"},  // no noise at all
        {"none", K::none, 0, "none"},
    };
    // A bare number is taken as a uniform size, and a size of 0, like none, prints as none.
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        const auto noise = sim::parse_noise(c.text);
        EXPECT_EQ(noise.kind, c.kind);
        EXPECT_DOUBLE_EQ(noise.size, c.size);
        EXPECT_EQ(sim::to_string(noise), c.printed);
    }
    for (const char* text : {"", "-0.5", "pink:1", "gaussian:", "gaussian:-1", "uniform:x", "nan", "0.5:1"})
        EXPECT_THROW(sim::parse_noise(text), std::invalid_argument) << '"' << text << '"';
}

// Keeps a running least, most, sum and sum of squares, so no drawn value needs to be stored. mean
// and deviation assume at least one add.
struct Drawn {
    double least = INFINITY, most = -INFINITY, sum = 0, squares = 0;
    int n = 0;
    void add(double x)
    {
        least = std::min(least, x);
        most = std::max(most, x);
        sum += x;
        squares += x * x;
        ++n;
    }
    double mean() const { return sum / n; }
    // This is the population standard deviation, E[x²] − mean², which is accurate enough at these
    // sizes.
    double deviation() const { return std::sqrt(squares / n - mean() * mean()); }
};

TEST(SimNoise, BoundedAndShapedAsDocumented)
{
    sim::Random random(42);
    Drawn uniform, gaussian;
    // Both noises draw alternately from one generator, so each sees an interleaved stream of 20000
    // draws.
    for (int i = 0; i < 20000; ++i) {
        uniform.add(sim::Noise{sim::Noise::Kind::uniform, 0.5}.draw(random));
        gaussian.add(sim::Noise{sim::Noise::Kind::gaussian, 0.2}.draw(random));
    }
    // Uniform: within ±S, filling it, centred.
    EXPECT_GE(uniform.least, -0.5);
    EXPECT_LE(uniform.most, 0.5);
    EXPECT_LT(uniform.least, -0.49);
    EXPECT_GT(uniform.most, 0.49);
    EXPECT_NEAR(uniform.mean(), 0, 0.01);
    // Uniform on ±0.5 has standard deviation 0.5/√3 ≈ 0.289.
    EXPECT_NEAR(uniform.deviation(), 0.5 / std::sqrt(3.0), 0.01);
    // Gaussian: the standard deviation asked for, never past the cut-off.
    EXPECT_NEAR(gaussian.mean(), 0, 0.01);
    EXPECT_NEAR(gaussian.deviation(), 0.2, 0.01);
    // ±0.8 is four times the requested 0.2, the cut-off that bounds gaussian draws.
    EXPECT_GE(gaussian.least, -0.8);
    EXPECT_LE(gaussian.most, 0.8);
}

TEST(SimNoise, TheSeedRepeatsARunAndEachInstrumentHasItsOwnStream)
{
    // Readings at 50 whole seconds from a set point of 50 with no wave, so any difference comes
    // from the noise alone.
    const auto readings = [](std::uint64_t seed) {
        sim::Random random(seed);
        const sim::Measurement f{50.0f, {}, sim::Noise{sim::Noise::Kind::gaussian, 1}};
        std::vector<float> values;
        for (int i = 0; i < 50; ++i)
            values.push_back(f.at(i, random));
        return values;
    };
    // Same seed gives identical sequences; a different seed must differ in at least one of the 50
    // values.
    EXPECT_EQ(readings(7), readings(7));
    EXPECT_NE(readings(7), readings(8));

    // Changing any one of the three inputs (run seed, address, purpose) must give another seed,
    // which keeps streams apart per instrument and per purpose.
    const auto a = sim::stream_seed(7, "127.0.0.1", "noise");
    EXPECT_EQ(a, sim::stream_seed(7, "127.0.0.1", "noise"));
    EXPECT_NE(a, sim::stream_seed(7, "127.0.0.2", "noise"));  // another instrument
    EXPECT_NE(a, sim::stream_seed(7, "127.0.0.1", "fault"));  // another purpose
    EXPECT_NE(a, sim::stream_seed(8, "127.0.0.1", "noise"));  // another run
}

TEST(SimMeasurement, ReadingsThatCannotFitAFloatAreCaught)
{
    // 3e38 + 4e37 = 3.4e38 stays under the largest float (about 3.40282e38), while 3e38 + 1e38 =
    // 4e38 does not.
    EXPECT_TRUE((sim::Measurement{3e38f, {Wave::Shape::sine, 4e37, 1, 0}, {}}.fits_float()));
    EXPECT_FALSE((sim::Measurement{3e38f, {Wave::Shape::sine, 1e38, 1, 0}, {}}.fits_float()));
    // Gaussian noise counts at its four-times cut-off: −3e38 − 4 × 2e37 = −3.8e38, past the lowest
    // float.
    EXPECT_FALSE((sim::Measurement{-3e38f, {}, {sim::Noise::Kind::gaussian, 2e37}}.fits_float()));  // 4 S
    // The set point is taken as given: an infinite one with a small wave still passes, so
    // fits_float judges what the wave and noise can add.
    EXPECT_TRUE((sim::Measurement{INFINITY, {Wave::Shape::sine, 1, 1, 0}, {}}.fits_float()));  // as set
}

}  // namespace
}  // namespace marvok::test
