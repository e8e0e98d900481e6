// The plant's counters in the Prometheus text format, for GET /metrics.
#pragma once

#include "sim/http/views.h"
#include "sim/plant/plant.h"

#include <string>

namespace marvok::sim::http {

std::string metrics_text(const Plant& plant, const ConnectionTotals& connections);

}  // namespace marvok::sim::http
