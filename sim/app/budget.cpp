/*
 * Fits the plant's cap on connections into the process's descriptor limit. The listeners and the
 * fixed reserve are taken off first. The cap is then lowered to what is left, or set to it when
 * the plant asked for none, and a reason is returned when nothing fits.
 */
#include "sim/app/budget.h"

#include <algorithm>
#include <cstdint>

namespace marvok::sim::app {

std::optional<std::string> fit_descriptors(PlantConfig& plant, std::size_t limit)
{
    const auto listeners = plant.instruments.size();
    const auto needed = listeners + spare_descriptors;
    if (limit < needed)
        return std::to_string(listeners) + " addresses need about " + std::to_string(needed) +
               " open descriptors, but this process may have only " + std::to_string(limit) +
               " (raise the hard limit: ulimit -Hn, or LimitNOFILE for a service)";
    // What is left after the listeners is what connections may hold.
    const std::size_t room = limit == SIZE_MAX ? uncounted_cap : limit - needed;
    auto& cap = plant.limits.max_connections;
    // A cap of 0 means none was asked for. E.g. limit 1024 with 10 listeners leaves room 1024 - 74
    // = 950, so an asked cap of 2000 becomes 950 and one of 500 stays 500.
    cap = cap == 0 ? room : std::min(cap, room);
    if (cap == 0)
        return "no descriptors are left for connections beside the " + std::to_string(listeners) +
               " listeners (raise the hard limit: ulimit -Hn, or LimitNOFILE for a service)";
    return std::nullopt;
}

}  // namespace marvok::sim::app
