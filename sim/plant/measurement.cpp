/*
 * Models how a simulated reading moves and parses and prints the text forms of those settings. A
 * seeded splitmix-style generator feeds Noise::draw, and Wave::unit_at maps time to [-1, 1];
 * Measurement::at adds both to the set point. The parsers build on parse_number and parse_seconds
 * and rethrow their errors with a message naming the whole input. The to_string functions print
 * the same grammar back, using format_number so that values read back unchanged.
 */
#include "sim/plant/measurement.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

namespace marvok::sim {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// Always yields at least one part: "" gives one empty part and "a::b" gives "a", "" and "b", so
// parts[0] is always valid.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

constexpr std::array<std::pair<std::string_view, Wave::Shape>, 5> shapes{{
    {"none", Wave::Shape::none},
    {"sine", Wave::Shape::sine},
    {"square", Wave::Shape::square},
    {"triangle", Wave::Shape::triangle},
    {"ramp", Wave::Shape::ramp},
}};

// Without a precision, to_chars writes the shortest text that round-trips; "?" is returned only if
// the buffer is too small.
template <class Number>
std::string shortest(Number value)
{
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : "?";
}

}  // namespace

std::uint64_t Random::next()
{
    // Each call advances the state by a fixed odd step and scrambles the result, so a copied
    // Random repeats the same sequence.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The top 53 bits scaled by 2^-53 give evenly spaced doubles in [0, 1), never 1.
double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double Random::gaussian()
{
    // Box-Muller; 1 - uniform() is in (0, 1], so the logarithm is finite.
    const double radius = std::sqrt(-2.0 * std::log(1.0 - uniform()));
    // Only the cosine half of the pair is used, so every call consumes two uniform draws.
    return radius * std::cos(two_pi * uniform());
}

std::uint64_t stream_seed(std::uint64_t seed, std::string_view address, std::string_view purpose)
{
    // FNV-1a over the address and the purpose, mixed with the seed.
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    // The "/" keeps address "ab" with purpose "c" apart from address "a" with purpose "bc".
    for (const std::string_view text : {address, std::string_view("/"), purpose})
        for (const char c : text) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001B3ULL;
        }
    Random mix(seed ^ hash);
    return mix.next();
}

double Wave::unit_at(double seconds) const
{
    if (shape == Shape::none)
        return 0;
    // fmod keeps the sign of negative time, so the turn is pulled back into [0, 1). Example: a 2 s
    // period at -0.5 s gives -0.25, which becomes 0.75.
    double turn = std::fmod((seconds + phase) / period, 1.0);
    if (turn < 0)
        turn += 1.0;
    switch (shape) {
    case Shape::sine: return std::sin(two_pi * turn);
    case Shape::square: return turn < 0.5 ? 1.0 : -1.0;
    // A turn of 0.25 gives +1, 0.5 gives 0 and 0.75 gives -1; 0.9 gives -0.4.
    case Shape::triangle:
        if (turn < 0.25)
            return 4 * turn;
        if (turn < 0.75)
            return 2 - 4 * turn;
        return 4 * turn - 4;
    // A turn of 0.25 gives -0.5.
    case Shape::ramp: return 2 * turn - 1;
    case Shape::none: break;
    }
    return 0;
}

double Noise::draw(Random& random) const
{
    switch (kind) {
    // Spread over [-size, size).
    case Kind::uniform: return size * (2 * random.uniform() - 1);
    case Kind::gaussian: {
        // Clamping bounds every draw by reach(); e.g. size 2 never strays beyond ±8.
        const double z = std::clamp(random.gaussian(), -gaussian_cutoff, gaussian_cutoff);
        return size * z;
    }
    case Kind::none: break;
    }
    return 0;
}

double Noise::reach() const
{
    switch (kind) {
    case Kind::uniform: return size;
    case Kind::gaussian: return size * gaussian_cutoff;
    case Kind::none: break;
    }
    return 0;
}

float Measurement::at(double seconds, Random& random) const
{
    // The sum is kept in double and rounded to float only once.
    const double moved = wave.amplitude * wave.unit_at(seconds) + noise.draw(random);
    return static_cast<float>(static_cast<double>(value) + moved);
}

bool Measurement::fits_float() const
{
    // An infinite or NaN set point is served unchanged and so counts as fitting.
    if (!std::isfinite(value))
        return true;
    // Worst case, wave peak and noise reach all in one direction: 3e38 plus an amplitude of 5e37
    // exceeds the float maximum of about 3.4e38.
    const double reach = std::abs(static_cast<double>(value)) + std::abs(wave.amplitude) + noise.reach();
    return reach <= std::numeric_limits<float>::max();
}

double parse_number(std::string_view text)
{
    std::string_view digits = text;
    // from_chars rejects a leading '+', so it is stripped here.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    double value = 0;
    const auto end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // An empty number, trailing characters, and inf or nan (which from_chars accepts) are all
    // rejected; the message quotes the original text.
    if (digits.empty() || ec != std::errc{} || ptr != end || !std::isfinite(value))
        throw std::invalid_argument(in_quotes(text) + " is not a finite number");
    return value;
}

std::optional<std::uint64_t> parse_whole(std::string_view text)
{
    std::uint64_t value = 0;
    const auto end = text.data() + text.size();
    // from_chars for an unsigned type rejects a sign and reports out of range past 64 bits.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end)
        return std::nullopt;
    return value;
}

std::optional<float> to_float(double value)
{
    // Halfway between the largest float and the next power of two, where
    // rounding goes to infinity.
    constexpr double overflow = 0x1.ffffffp+127;
    // Written as a negated comparison so that NaN also yields nothing.
    if (!(std::abs(value) < overflow))
        return std::nullopt;
    return static_cast<float>(value);
}

float parse_set_point(std::string_view text)
{
    // The special names are matched first because parse_number rejects non-finite values.
    for (const auto& [name, value] : {std::pair{"nan", std::numeric_limits<float>::quiet_NaN()},
                                      std::pair{"-nan", -std::numeric_limits<float>::quiet_NaN()},
                                      std::pair{"inf", std::numeric_limits<float>::infinity()},
                                      std::pair{"-inf", -std::numeric_limits<float>::infinity()}})
        if (text == name)
            return value;
    double number = 0;
    try {
        number = parse_number(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(in_quotes(text) + " is not a number a float can hold");
    }
    const auto value = to_float(number);
    if (!value)
        throw std::invalid_argument(in_quotes(text) + " is not a number a float can hold");
    return *value;
}

double parse_seconds(std::string_view text)
{
    static constexpr std::pair<std::string_view, double> units[] = {
        {"ms", 0.001}, {"min", 60.0}, {"s", 1.0}, {"h", 3600.0}};
    double scale = 1.0;
    std::string_view number = text;
    // "ms" is tried before "s" because "5ms" also ends with "s"; "250ms" becomes 0.25 and "2min"
    // becomes 120.
    for (const auto& [suffix, factor] : units)
        if (text.ends_with(suffix)) {
            number = text.substr(0, text.size() - suffix.size());
            scale = factor;
            break;
        }
    try {
        const double seconds = parse_number(number) * scale;
        // Scaling can overflow, e.g. 1e308h; the empty throw is caught just below and replaced by
        // the common message.
        if (!std::isfinite(seconds))
            throw std::invalid_argument("");
        return seconds;
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(in_quotes(text) + " is not a duration (a number with ms, s, min or h)");
    }
}

Wave parse_wave(std::string_view text)
{
    // Only the bare word "none" means no wave; "none:1:1s" fails the shape check below.
    if (text == "none")
        return {};
    const auto parts = split(text, ':');
    Wave wave;
    bool known = false;
    for (const auto& [name, shape] : shapes)
        if (parts[0] == name && shape != Wave::Shape::none) {
            wave.shape = shape;
            known = true;
        }
    if (!known)
        throw std::invalid_argument("unknown wave " + in_quotes(text) + " (none, sine, square, triangle or ramp)");
    if (parts.size() < 3 || parts.size() > 4)
        throw std::invalid_argument("wave " + in_quotes(text) + " is not SHAPE:AMPLITUDE:PERIOD[:PHASE]");
    wave.amplitude = parse_number(parts[1]);
    wave.period = parse_seconds(parts[2]);
    // The negated form also turns away NaN and negative periods.
    if (!(wave.period >= min_period))
        throw std::invalid_argument("the period of wave " + in_quotes(text) + " must be at least 1 ms");
    // What is left of whole periods is the same wave, and keeps time plus
    // phase far from overflowing; fmod is exact, so it reads back the same.
    if (parts.size() == 4)
        wave.phase = std::fmod(parse_seconds(parts[3]), wave.period);
    return wave;
}

Noise parse_noise(std::string_view text)
{
    if (text == "none")
        return {};
    // Text without a colon is a bare size and means uniform.
    Noise noise{Noise::Kind::uniform, 0};
    std::string_view size = text;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        const auto kind = text.substr(0, colon);
        if (kind == "gaussian")
            noise.kind = Noise::Kind::gaussian;
        else if (kind != "uniform")
            throw std::invalid_argument("unknown noise " + in_quotes(text) + " (none, S, uniform:S or gaussian:S)");
        size = text.substr(colon + 1);
    }
    try {
        noise.size = parse_number(size);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("noise " + in_quotes(text) + " is not none, S, uniform:S or gaussian:S");
    }
    if (noise.size < 0)
        throw std::invalid_argument("the size of noise " + in_quotes(text) + " must be 0 or more");
    // Zero size means no noise, so moves() stays false for it.
    if (noise.size == 0)
        return {};
    return noise;
}

std::string to_string(const Wave& wave)
{
    if (wave.shape == Wave::Shape::none)
        return "none";
    std::string text;
    for (const auto& [name, shape] : shapes)
        if (shape == wave.shape)
            text = name;
    // The period and phase are printed with "s" so parse_seconds reads them back as seconds.
    text += ":" + format_number(wave.amplitude) + ":" + format_number(wave.period) + "s";
    if (wave.phase != 0)
        text += ":" + format_number(wave.phase) + "s";
    return text;
}

std::string to_string(const Noise& noise)
{
    switch (noise.kind) {
    case Noise::Kind::uniform: return "uniform:" + format_number(noise.size);
    case Noise::Kind::gaussian: return "gaussian:" + format_number(noise.size);
    case Noise::Kind::none: break;
    }
    return "none";
}

std::string format_number(double value) { return shortest(value); }
std::string format_number(float value) { return shortest(value); }

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace marvok::sim
