// The diagnosis as text for a person: the library's result, the verdict,
// then the evidence (connect, each exchange piece by piece with its checks,
// each probe), all taken from the JSON document the diagnosis made.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace marvok::read::diagnose {

std::string render_text(const nlohmann::json& doc);

}  // namespace marvok::read::diagnose
