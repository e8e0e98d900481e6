// The option a mistyped one most likely meant, for the usage error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvok::sim::app {

// The one of `names` nearest to `word` ("--fmp" -> "--fpm"), by edits of a
// letter (a swap of two neighbours counting as one), when `word` is an
// option ("--NAME" or "--NAME=VALUE") and one name is near enough: at most
// two edits, and a third of the name's length. Nothing otherwise, or when
// two names are equally near.
std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& names);

}  // namespace marvok::sim::app
