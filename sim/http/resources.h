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
inline constexpr std::size_t max_polled_within = 86'400'000;  // a day, in ms

// The instrument at `address` (any spelling of it); 404 when none is.
std::size_t instrument_at(const Plant& model, const std::string& address);
// The instruments ?filter= names, in plant order; all when it is not given,
// unless `required` (a change of many must say so). An empty filter is
// refused: "all" or "*" is the way to name every instrument.
std::vector<std::size_t> selected(const Plant& model, const Target& target, bool required);
// All or none; 400 naming the key when a result would not fit a float.
void apply(Plant& model, std::span<const std::size_t> instruments, const SettingsPatch& patch);
// A plant file (the --dump format, read as --config reads it) applied to
// the running plant: every instrument it names takes the file's settings
// and script. All or none: an address not served or any bad value is a 400
// naming where, before anything changes. Answers {"changed", "not_applied"}.
json load_plant(Plant& model, const std::string& body);
// ?filter=, ?offset=, ?limit= and ?sort= (plant or activity), and the
// quick filters ?faulted=true|false (a fault set or script steps waiting)
// and ?polled_within=MS (the latest request at most MS ago); `total` counts
// what the filters leave.
json page_json(const Plant& model, const Target& target);

}  // namespace marvok::sim::http
