// A script, in a plant file or a body of the control API: an instrument's "script" key, the steps its
// first requests take (as the control API's PUT .../script takes them:
// [{"step":"late","ms":500},{"step":"raw","bytes":"00 01 ff"}, ...]), read
// with the plant file's checks and written back so that it reads back as
// the very same steps.
#pragma once

#include "sim/plant/behaviour.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace marvok::sim {

inline constexpr std::size_t max_script_steps = 10000;

// What is wrong with a script, and where: "instruments[0].script[2].ms".
struct ScriptError {
    std::string where, reason;
    std::string key;  // the step's key at fault ("step", "ms", "bytes"), if any
};

// The steps of `value`, a list of step objects; `where` names it in errors.
// Throws ScriptError for anything but a list of known steps with their own
// keys only and values in range.
std::vector<Step> steps_from_json(const nlohmann::json& value, const std::string& where);

// The list steps_from_json() reads back as `steps`: each step with its
// ms (late and split) or its bytes (raw), and nothing else.
nlohmann::ordered_json steps_to_json(const std::vector<Step>& steps);

}  // namespace marvok::sim
