/*
 * Turns the bodies of control API requests into values: a JSON document, a script, holding
 * register writes and a settings patch. Each reader used here (read_json, steps_from_json,
 * parse_settings) reports failure with its own exception, and each is caught and rethrown as a
 * Refusal with status 400 and the key at fault, so that every bad body is answered the same way.
 */
#include "sim/http/bodies.h"

#include "sim/config/json_reader.h"
#include "sim/config/plant_config.h"
#include "sim/config/plant_script.h"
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
        // Without a byte offset the error is not a syntax error, and its own message and key are
        // passed on.
        if (!e.byte)
            throw Refusal{bhttp::status::bad_request, e.what(), e.key};
        std::string what = e.reason;
        // nlohmann's reason starts with a bracketed tag such as "[json.exception.parse_error.101]
        // ", which is cut off here.
        if (const auto at = what.find("] "); at != std::string::npos)
            what.erase(0, at + 2);
        throw Refusal{bhttp::status::bad_request, "malformed JSON: " + what, ""};
    }
}

// One reader for a script, the plant file's: the API's errors say where
// from the list's top, as "[2].ms: ...".
std::vector<Step> parse_script(const json& document)
{
    try {
        // An empty where makes the places start at the list's top, as "[2].ms".
        return steps_from_json(document, "");
    } catch (const ScriptError& e) {
        // An empty where means the fault is in the list itself.
        throw Refusal{bhttp::status::bad_request, (e.where.empty() ? "the script" : e.where) + ": " + e.reason, e.key};
    }
}

// The holding registers a PUT gives: all 100, or {"first":N,"values":[...]}.
std::pair<std::size_t, std::vector<std::uint16_t>> parse_holding(const json& document)
{
    const auto values_of = [](const json& list, const std::string& key) {
        std::vector<std::uint16_t> values;
        for (const auto& value : list) {
            // The unsigned test rejects negative and fractional values, and the cap keeps each
            // value within 16 bits.
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535)
                throw Refusal{bhttp::status::bad_request,
                              key + ": each value must be a whole number from 0 to 65535, not " + value.dump(), key};
            values.push_back(static_cast<std::uint16_t>(value.get<std::uint64_t>()));
        }
        return values;
    };
    // A bare list always starts at register 0 and must cover every register.
    if (document.is_array()) {
        if (document.size() != protocol::holding_register_count)
            throw Refusal{bhttp::status::bad_request,
                          "a list of registers must have all 100, not " + std::to_string(document.size()), ""};
        return {0, values_of(document, "registers")};
    }
    if (!document.is_object())
        throw Refusal{bhttp::status::bad_request, "the body must be a list of 100 registers or {\"first\",\"values\"}",
                      ""};
    // Unknown keys are refused before first and values are checked.
    for (const auto& [key, value] : document.items())
        if (key != "first" && key != "values")
            throw Refusal{bhttp::status::bad_request, key + ": unknown key (known: first, values)", key};
    // first must lie below holding_register_count, which the message gives as 0 to 99.
    if (!document.contains("first") || !document["first"].is_number_unsigned() ||
        document["first"].get<std::uint64_t>() >= protocol::holding_register_count)
        throw Refusal{bhttp::status::bad_request, "first: must be a register number from 0 to 99", "first"};
    if (!document.contains("values") || !document["values"].is_array() || document["values"].empty())
        throw Refusal{bhttp::status::bad_request, "values: must be a list of at least one value", "values"};
    const auto first = static_cast<std::size_t>(document["first"].get<std::uint64_t>());
    auto values = values_of(document["values"], "values");
    // Written as count minus first, which cannot underflow since first is below the count: first
    // 98 with 3 values gives 3 > 2 and is refused, while 2 values fill registers 98 and 99.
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
        // Without a key only the reason is sent; with one the reason is prefixed by it, as "fault:
        // ...".
        throw Refusal{bhttp::status::bad_request, e.key.empty() ? e.reason : e.key + ": " + e.reason, e.key};
    }
}

}  // namespace marvok::sim::http
