// What a request's body gives, read and checked: a settings change, a
// script, holding registers. Each throws Refusal naming the key at fault.
#pragma once

#include "sim/http/message.h"
#include "sim/plant/behaviour.h"
#include "sim/plant/settings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace marvok::sim::http {

// A JSON document; malformed JSON is refused with nlohmann's reason.
json parse_body(const std::string& body);
// A settings object, by the plant file's names, forms and checks.
SettingsPatch parse_settings_body(const std::string& body);
// [{"step": NAME, "ms": N, "bytes": "00 01"}, ...]
std::vector<Step> parse_script(const json& document);
// All 100 registers, or {"first": N, "values": [...]}: the first and the values.
std::pair<std::size_t, std::vector<std::uint16_t>> parse_holding(const json& document);

}  // namespace marvok::sim::http
