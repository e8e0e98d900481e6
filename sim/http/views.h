// The plant as the API shows it in JSON: an instrument's settings in the
// plant file's names and forms, its readings, counters and registers, and
// the plant's totals.
#pragma once

#include "sim/http/message.h"
#include "sim/http/server.h"
#include "sim/plant/model.h"
#include "sim/plant/protocol.h"

#include <array>
#include <cstdint>

namespace marvok::sim::http {

json settings_json(const Settings& settings);
json instrument_json(const InstrumentView& view);
json holding_json(const std::array<std::uint16_t, protocol::holding_register_count>& registers);
json input_json(const std::array<std::uint16_t, protocol::input_register_count>& registers);
json plant_json(const RunInfo& plant, std::size_t instruments, const Totals& totals,
                const ConnectionTotals& connections);

}  // namespace marvok::sim::http
