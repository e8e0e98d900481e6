/*
 * Reads a script, a JSON list of step objects, into Steps and writes Steps back as such a list.
 * steps_from_json checks the list and its length, then step_of reads each item: it looks the name
 * up with step_named, then accepts only the keys that kind carries (ms for late and split, bytes
 * for raw) and rejects any other. Each failure is thrown as a ScriptError naming the place, the
 * reason and the key at fault. steps_to_json writes ms for the timed kinds and bytes as lowercase
 * hex pairs, the form bytes_of reads back.
 */
#include "sim/config/plant_script.h"

#include "sim/plant/protocol.h"

#include <optional>
#include <string>

namespace marvok::sim {

namespace {

using nlohmann::json;

// "serve, silent, close, ...": the one table's names, for the error.
std::string known_steps()
{
    std::string known;
    // The names come in the order of step_names, joined by ", ".
    for (const auto& [kind, name] : step_names)
        known += (known.empty() ? "" : ", ") + std::string(name);
    return known;
}

// Used both when reading and when writing, so a step is written with ms exactly when reading it
// would accept ms.
bool timed(Step::Kind kind) { return kind == Step::Kind::late || kind == Step::Kind::split; }

std::string shown(const json& value)
{
    return value.is_primitive() ? value.dump() : std::string("an ") + value.type_name();
}

// A step's name as errors quote it, 'dance'; anything else as shown().
std::string quoted(const json& value)
{
    // Strings are put in single quotes so an unknown name reads as 'dance' rather than as a JSON
    // string.
    return value.is_string() ? "'" + value.get<std::string>() + "'" : shown(value);
}

std::vector<std::uint8_t> bytes_of(const json& value, const std::string& where)
{
    const auto wrong = [&] {
        return ScriptError{where, "must be hex pairs separated by spaces, as \"00 01 ff\", not " + shown(value), "bytes"};
    };
    if (!value.is_string())
        throw wrong();
    const auto text = value.get<std::string>();
    std::vector<std::uint8_t> bytes;
    // Spaces are skipped however many there are; any other character starts a pair with the one
    // after it, so a lone digit at the end finds low = -1 and fails. An empty string gives no
    // bytes and is accepted.
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        const int high = protocol::hex_digit(text[at]), low = at + 1 < text.size() ? protocol::hex_digit(text[at + 1]) : -1;
        if (high < 0 || low < 0)
            throw wrong();
        // For the pair "ff", 15 * 16 + 15 = 255.
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        at += 2;
    }
    // The length is checked once the whole string has been read.
    if (bytes.size() > protocol::max_frame_size)
        throw ScriptError{where, "at most " + std::to_string(protocol::max_frame_size) + " bytes, not " +
                                     std::to_string(bytes.size()), "bytes"};
    return bytes;
}

Step step_of(const json& item, const std::string& where)
{
    if (!item.is_object() || !item.contains("step"))
        throw ScriptError{where, "a step is an object with \"step\" naming it, not " + shown(item), "step"};
    const json& name = item["step"];
    // A name that is not a string gets no kind, so its error quotes it through shown() instead.
    const auto kind = name.is_string() ? step_named(name.get<std::string>()) : std::nullopt;
    if (!kind)
        throw ScriptError{where + ".step", "unknown step " + quoted(name) + " (known: " + known_steps() + ")", "step"};
    Step step;
    step.kind = *kind;
    for (const auto& [key, value] : item.items()) {
        const auto at = where + "." + key;
        if (key == "step")
            continue;
        // ms is checked only for a late or split step; on any other kind it falls to the error
        // below. The unsigned test rejects -1 and 1.5 alike, since nlohmann keeps only whole
        // numbers of 0 and more as unsigned.
        if (key == "ms" && timed(step.kind)) {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::uint64_t{max_delay_ms})
                throw ScriptError{at, "must be a whole number of milliseconds from 0 to " +
                                          std::to_string(max_delay_ms) + ", not " + shown(value), "ms"};
            // The range check above keeps the value within max_delay_ms before the cast.
            step.ms = static_cast<int>(value.get<std::uint64_t>());
        } else if (key == "bytes" && step.kind == Step::Kind::raw) {
            step.bytes = bytes_of(value, at);
        } else {
            // The key itself is the key at fault: a "speed" on a late step reports "speed".
            throw ScriptError{at, "not a key of a '" + std::string(name_of(step.kind)) + "' step", key};
        }
    }
    // Only late needs ms; a split step without it keeps the ms a default Step has.
    if (step.kind == Step::Kind::late && !item.contains("ms"))
        throw ScriptError{where + ".ms", "a late step needs ms, the delay", "ms"};
    return step;
}

}  // namespace

std::vector<Step> steps_from_json(const json& value, const std::string& where)
{
    if (!value.is_array())
        throw ScriptError{where, "must be a list of steps, not " + shown(value), ""};
    // The length is checked before any step is read or any space reserved.
    if (value.size() > max_script_steps)
        throw ScriptError{where, "has " + std::to_string(value.size()) + " steps, more than the " +
                                     std::to_string(max_script_steps) + " a script may have", ""};
    std::vector<Step> steps;
    steps.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
        steps.push_back(step_of(value[i], where + "[" + std::to_string(i) + "]"));
    return steps;
}

nlohmann::ordered_json steps_to_json(const std::vector<Step>& steps)
{
    static const char digits[] = "0123456789abcdef";
    auto list = nlohmann::ordered_json::array();
    for (const Step& step : steps) {
        nlohmann::ordered_json item = {{"step", name_of(step.kind)}};
        // ms is written for every timed step, even a split that was read without it, so the
        // written list reads back as the same steps.
        if (timed(step.kind))
            item["ms"] = step.ms;
        if (step.kind == Step::Kind::raw) {
            std::string text;
            for (const std::uint8_t b : step.bytes) {
                if (!text.empty())
                    text += ' ';
                // High nibble first: the byte 0xAB becomes "ab".
                text += digits[b >> 4];
                text += digits[b & 0xF];
            }
            item["bytes"] = text;
        }
        list.push_back(std::move(item));
    }
    return list;
}

}  // namespace marvok::sim
