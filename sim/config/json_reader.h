// JSON read strictly, by the plant file and the control API's bodies alike:
// a key given twice in one object (one of its values would be lost without
// a word), a number beyond a double, and nesting deeper than max_json_depth
// are refused with where they are, as "instruments[2].fpm". The depth is
// checked while reading, so a document nested a million deep costs no more
// than one nested 65 deep.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marvok::sim {

inline constexpr std::size_t max_json_depth = 64;

struct JsonError : std::runtime_error {
    JsonError(std::string where_, std::string reason_, std::string key_, std::optional<std::size_t> byte_)
        : std::runtime_error(where_.empty() ? reason_ : where_ + ": " + reason_),
          where(std::move(where_)), reason(std::move(reason_)), key(std::move(key_)), byte(byte_)
    {
    }
    std::string where;   // the path to the value at fault; empty for the whole text
    std::string reason;  // for a syntax error, nlohmann's own text
    std::string key;     // the innermost key on the path, if any
    std::optional<std::size_t> byte;  // a syntax error: the byte the reader stopped at
};

// Throws JsonError.
nlohmann::json read_json(std::string_view text);

// "where.key", or "key" at the top; a key too long to quote is cut short.
std::string json_child(const std::string& where, std::string_view key);

}  // namespace marvok::sim
