#include "sim/http/bodies.h"

#include "sim/config/json_reader.h"
#include "sim/config/plant_config.h"
#include "sim/http/target.h"
#include "sim/plant/protocol.h"

namespace marvok::sim::http {

// A JSON document from a body, read as strictly as a plant file, keeping
// nlohmann's reason for a syntax error.
json parse_body(const std::string& body)
{
    try {
        return read_json(body);
    } catch (const JsonError& e) {
        if (!e.byte)
            throw Refusal{bhttp::status::bad_request, e.what(), e.key};
        std::string what = e.reason;
        if (const auto at = what.find("] "); at != std::string::npos)
            what.erase(0, at + 2);
        throw Refusal{bhttp::status::bad_request, "malformed JSON: " + what, ""};
    }
}

namespace {

// "serve, silent, ..., raw".
std::string known_steps()
{
    std::string text;
    for (const auto& [kind, name] : step_names)
        text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}

}  // namespace

std::vector<Step> parse_script(const json& document)
{
    if (!document.is_array())
        throw Refusal{bhttp::status::bad_request, "the script must be a JSON array of steps", ""};
    if (document.size() > max_script_steps)
        throw Refusal{bhttp::status::bad_request,
                      "a script has at most " + std::to_string(max_script_steps) + " steps", ""};
    std::vector<Step> steps;
    for (std::size_t i = 0; i < document.size(); ++i) {
        const auto& item = document[i];
        const auto where = "[" + std::to_string(i) + "]";
        const auto refuse = [&](const std::string& key, const std::string& why) {
            return Refusal{bhttp::status::bad_request, where + "." + key + ": " + why, key};
        };
        if (!item.is_object() || !item.contains("step") || !item["step"].is_string())
            throw Refusal{bhttp::status::bad_request, where + ": a step is an object with \"step\" naming it", "step"};
        Step step;
        const auto name = item["step"].get<std::string>();
        const auto kind = step_named(name);
        if (!kind)
            throw refuse("step", "unknown step '" + name + "' (known: " + known_steps() + ")");
        step.kind = *kind;
        for (const auto& [key, value] : item.items()) {
            if (key == "step")
                continue;
            if (key == "ms" && is_timed(step.kind)) {
                if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max_delay_ms)
                    throw refuse("ms", "must be a whole number of milliseconds from 0 to " +
                                           std::to_string(max_delay_ms));
                step.ms = static_cast<int>(value.get<std::uint64_t>());
            } else if (key == "bytes" && step.kind == Step::Kind::raw) {
                if (!value.is_string())
                    throw refuse("bytes", "must be a string of hex pairs, as \"00 01 ff\"");
                const auto text = value.get<std::string>();
                std::vector<std::uint8_t> bytes;
                for (std::size_t at = 0; at < text.size();) {
                    if (text[at] == ' ') {
                        ++at;
                        continue;
                    }
                    const int high = hex_digit(text[at]), low = at + 1 < text.size() ? hex_digit(text[at + 1]) : -1;
                    if (high < 0 || low < 0)
                        throw refuse("bytes", "must be hex pairs separated by spaces, as \"00 01 ff\"");
                    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
                    at += 2;
                }
                if (bytes.size() > protocol::max_frame_size)
                    throw refuse("bytes", "at most " + std::to_string(protocol::max_frame_size) + " bytes");
                step.bytes = std::move(bytes);
            } else {
                throw refuse(key, "not a key of a '" + name + "' step");
            }
        }
        if (step.kind == Step::Kind::late && !item.contains("ms"))
            throw refuse("ms", "a late step needs ms, the delay");
        steps.push_back(std::move(step));
    }
    return steps;
}

// The holding registers a PUT gives: all 100, or {"first":N,"values":[...]}.
std::pair<std::size_t, std::vector<std::uint16_t>> parse_holding(const json& document)
{
    const auto values_of = [](const json& list, const std::string& key) {
        std::vector<std::uint16_t> values;
        for (const auto& value : list) {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535)
                throw Refusal{bhttp::status::bad_request,
                              key + ": each value must be a whole number from 0 to 65535, not " + value.dump(), key};
            values.push_back(static_cast<std::uint16_t>(value.get<std::uint64_t>()));
        }
        return values;
    };
    if (document.is_array()) {
        if (document.size() != protocol::holding_register_count)
            throw Refusal{bhttp::status::bad_request,
                          "a list of registers must have all 100, not " + std::to_string(document.size()), ""};
        return {0, values_of(document, "registers")};
    }
    if (!document.is_object())
        throw Refusal{bhttp::status::bad_request, "the body must be a list of 100 registers or {\"first\",\"values\"}",
                      ""};
    for (const auto& [key, value] : document.items())
        if (key != "first" && key != "values")
            throw Refusal{bhttp::status::bad_request, key + ": unknown key (known: first, values)", key};
    if (!document.contains("first") || !document["first"].is_number_unsigned() ||
        document["first"].get<std::uint64_t>() >= protocol::holding_register_count)
        throw Refusal{bhttp::status::bad_request, "first: must be a register number from 0 to 99", "first"};
    if (!document.contains("values") || !document["values"].is_array() || document["values"].empty())
        throw Refusal{bhttp::status::bad_request, "values: must be a list of at least one value", "values"};
    const auto first = static_cast<std::size_t>(document["first"].get<std::uint64_t>());
    auto values = values_of(document["values"], "values");
    if (values.size() > protocol::holding_register_count - first)
        throw Refusal{bhttp::status::bad_request,
                      "values: " + std::to_string(values.size()) + " values from register " + std::to_string(first) +
                          " run past register 99",
                      "values"};
    return {first, std::move(values)};
}

SettingsPatch parse_settings_body(const std::string& body)
{
    try {
        return parse_settings(body, "the body");
    } catch (const SettingError& e) {
        throw Refusal{bhttp::status::bad_request, e.key.empty() ? e.reason : e.key + ": " + e.reason, e.key};
    }
}

}  // namespace marvok::sim::http
