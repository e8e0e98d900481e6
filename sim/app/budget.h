// The descriptor budget: every listener takes a descriptor and every
// connection one more, so the cap on connections is what the process's limit
// leaves once the listeners and a reserve are counted.
#pragma once

#include "sim/config/plant_config.h"

#include <cstddef>
#include <optional>
#include <string>

namespace marvok::sim::app {

// Descriptors the process keeps besides its listeners and the connections it
// may hold: standard streams, the event loop's own, and a reserve for the
// moment the cap is reached and a newcomer is taken before a quiet connection
// is closed for it.
inline constexpr std::size_t spare_descriptors = 64;
// The cap on connections where sockets are not counted as descriptors.
inline constexpr std::size_t uncounted_cap = 16384;

// Sets the plant's cap on connections within `limit` (SIZE_MAX where sockets
// are not counted), no higher than the cap it asks for; why the plant does
// not fit, when it does not.
std::optional<std::string> fit_descriptors(PlantConfig& plant, std::size_t limit);

}  // namespace marvok::sim::app
