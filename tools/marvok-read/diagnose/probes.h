// What the diagnosis tries besides the library's own exchange, to explain a
// failure. Each probe opens a connection of its own, waits a bounded time,
// sends only read requests (never a write), and returns one JSON object
// with "probe" (its name), "label" (what it tried, in words) and "outcome".
#pragma once

#include "exchange.h"

#include <nlohmann/json.hpp>

#include <string>

namespace marvok::read::diagnose {

// The longest a late reply is waited for: three times the library's wait.
constexpr long late_watch_ms = 12000;
// How long a connection that was sent nothing is watched for a close.
constexpr long idle_watch_ms = 1000;
constexpr int timing_reads = 5;

nlohmann::json exchange_json(const ExchangeRecord& record);

// The outcome word of a probe's read: "reply", "exception", or the
// exchange's cause ("no-reply", "closed", ...).
std::string read_outcome(const ExchangeRecord& record);

// The library's request again with a wait of late_watch_ms: when the reply
// comes, and how long after the library's 4 s.
nlohmann::json probe_late_reply(const std::string& address, int first, long connect_limit_ms);
// The same registers with function 3 (holding registers).
nlohmann::json probe_function_3(const std::string& address, int first, long connect_limit_ms);
// The library's request to unit `unit` (0 or 255) instead of 1.
nlohmann::json probe_unit(const std::string& address, int unit, int first, long connect_limit_ms);
// timing_reads reads in a row on one connection: fastest, median, slowest.
nlohmann::json probe_reply_times(const std::string& address, int first, long connect_limit_ms);
// A second connection, and a read on it, while a first one is open.
nlohmann::json probe_second_connection(const std::string& address, int first, long connect_limit_ms);
// A connection that sends nothing: whether the instrument closes it.
nlohmann::json probe_idle_connection(const std::string& address, long connect_limit_ms);
// The other measurement's two registers, for the plant file.
nlohmann::json probe_other_measurement(const std::string& address, int first, long connect_limit_ms);

const char* connect_outcome_text(probe_net::ConnectOutcome outcome);  // "refused", "no-answer", ...

}  // namespace marvok::read::diagnose
