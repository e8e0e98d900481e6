// What the API's resources do with the plant: find the instruments a
// request names, change them, and page through them. Each throws Refusal.
#pragma once

#include "sim/http/message.h"
#include "sim/http/target.h"
#include "sim/plant/model.h"
#include "sim/plant/settings.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace marvok::sim::http {

inline constexpr std::size_t max_page = 1000, default_page = 100;

// The instrument at `address` (any spelling of it); 404 when none is.
std::size_t instrument_at(const Plant& model, const std::string& address);
// The instruments ?filter= names, in plant order; all when it is not given,
// unless `required` (a change of many must say so). An empty filter is
// refused: "all" or "*" is the way to name every instrument.
std::vector<std::size_t> selected(const Plant& model, const Target& target, bool required);
// All or none; 400 naming the key when a result would not fit a float.
void apply(Plant& model, std::span<const std::size_t> instruments, const SettingsPatch& patch);
// ?filter=, ?offset=, ?limit= and ?sort= (plant or activity).
json page_json(const Plant& model, const Target& target);

}  // namespace marvok::sim::http
