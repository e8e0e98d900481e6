// A request's target: its path and query, percent-decoded.
#pragma once

#include "sim/plant/protocol.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace marvok::sim::http {

struct Target {
    std::string path;
    std::map<std::string, std::string> query;  // the first of a key given twice
};

// Nothing for a broken percent escape.
std::optional<Target> parse_target(std::string_view target);

using protocol::hex_digit;
// ASCII letters in lower case.
std::string lower(std::string_view text);

}  // namespace marvok::sim::http
