// --save-plant: a plant file for marvok-sim that behaves as the diagnosed
// instrument did: its values, and what it did with the library's requests
// (as a "script" of steps: an exception with its code, silence, a late
// reply with its delay, a reply in pieces, a close or reset, or the exact
// bytes it sent), followed by the fault setting that repeats the last.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace marvok::read::diagnose {

struct PlantFile {
    std::optional<nlohmann::ordered_json> plant;  // none: the instrument cannot be served
    std::string why_not;                  // when none
};

PlantFile plant_of(const nlohmann::json& diagnosis);

}  // namespace marvok::read::diagnose
