/*
 * Runs the diagnosis's probes against an instrument on port 502 and turns what they saw into JSON.
 * Each probe starts its object with probe and label, opens a Connection of its own through open,
 * which writes a connect outcome on failure, then reads through Connection::read and records the
 * outcome and, when a read was made, the exchange through exchange_json. Connections are held in
 * unique_ptr and closed when the probe returns, so none stays open into the next probe.
 * read_outcome and connect_outcome_text supply the outcome words that the rendered text and the
 * plant file match on.
 */
#include "probes.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace marvok::read::diagnose {

namespace {

using nlohmann::json;

// Milliseconds to one decimal: 12.345 becomes 12.3 and 4012.36 becomes 4012.4.
double rounded(double ms) { return std::round(ms * 10) / 10; }

// Each piece becomes an object with ms and bytes as hex text; the renderer and the plant file read
// them back by these keys.
json pieces_json(const std::vector<Piece>& pieces)
{
    json list = json::array();
    for (const Piece& p : pieces)
        list.push_back({{"ms", rounded(p.ms)}, {"bytes", hex(p.bytes)}});
    return list;
}

// A probe's own connection; on failure `probe` gets the connect outcome.
std::unique_ptr<Connection> open(const std::string& address, long limit_ms, json& probe)
{
    // The port is fixed at 502, the standard Modbus TCP port.
    const probe_net::Connected c = probe_net::connect(address, 502, limit_ms);
    // The outcome gets a connect- prefix, such as connect-refused, and the caller returns the
    // probe as it stands, so the object still carries an outcome.
    if (c.outcome != probe_net::ConnectOutcome::connected) {
        probe["outcome"] = std::string("connect-") + connect_outcome_text(c.outcome);
        return nullptr;
    }
    return std::make_unique<Connection>(c.socket);
}

json read_probe(const char* name, const std::string& label, const std::string& address, int unit, int function,
                int first, long connect_limit_ms, long wait_ms = read_wait_ms)
{
    json probe = {{"probe", name}, {"label", label}, {"wait_ms", wait_ms}};
    const auto connection = open(address, connect_limit_ms, probe);
    if (!connection)
        return probe;
    // Always two registers, the four bytes one float measurement takes.
    const ExchangeRecord r = connection->read(unit, function, first, 2, wait_ms);
    probe["outcome"] = read_outcome(r);
    probe["exchange"] = exchange_json(r);
    // The exception code is copied up beside the outcome, so the renderer lists it without looking
    // inside the exchange.
    if (r.exception_code)
        probe["exception_code"] = *r.exception_code;
    return probe;
}

}  // namespace

const char* connect_outcome_text(probe_net::ConnectOutcome outcome)
{
    switch (outcome) {
    case probe_net::ConnectOutcome::connected: return "connected";
    case probe_net::ConnectOutcome::refused: return "refused";
    case probe_net::ConnectOutcome::no_answer: return "no-answer";
    case probe_net::ConnectOutcome::no_route: return "no-route";
    case probe_net::ConnectOutcome::failed: return "failed";
    }
    // Reached only for a value outside the listed enumerators, which a cast can produce; it then
    // reads failed.
    return "failed";
}

json exchange_json(const ExchangeRecord& r)
{
    json checks = json::array();
    for (const Check& c : r.checks)
        checks.push_back({{"check", c.name}, {"passed", c.passed}});
    json e = {{"request", hex(r.request)},   {"wait_ms", r.wait_ms},        {"dropped", pieces_json(r.dropped)},
              {"pieces", pieces_json(r.pieces)}, {"ending", ending_text(r.ending)}, {"ms", rounded(r.ending_ms)},
              {"received", r.received},      {"expected", r.expected},      {"checks", checks},
              {"passed", r.passed},          {"cause", r.cause()}};
    if (r.exception_code)
        e["exception_code"] = *r.exception_code;
    // left_due is written only when the reply's header said more was due, so its absence means
    // nothing was left over.
    if (r.left_due > 0)
        e["left_due"] = r.left_due;
    return e;
}

std::string read_outcome(const ExchangeRecord& r)
{
    // A passed exchange reads reply; any other is given the exchange's own cause word as it
    // stands.
    if (r.passed)
        return "reply";
    const std::string cause = r.cause();
    return cause;
}

json probe_late_reply(const std::string& address, int first, long connect_limit_ms)
{
    // Waits late_watch_ms instead of the library's wait, so a reply slower than 4 s can still be
    // caught and timed.
    json probe = read_probe("late-reply", "the library's request again, waiting up to 12 s for the reply", address,
                            measurement_unit, read_input_registers, first, connect_limit_ms, late_watch_ms);
    if (probe.contains("exchange")) {
        const json& pieces = probe["exchange"]["pieces"];
        if (!pieces.empty()) {
            // The reply's time is its last piece's. late_by_ms is how far that came past the 4000
            // ms wait, rounded and clamped at 0: a last piece at 5230.47 ms gives 1230.5, one
            // within the wait gives 0.
            const double last = pieces.back()["ms"].get<double>();
            probe["reply_ms"] = last;
            probe["late_by_ms"] = std::max(0.0, rounded(last - read_wait_ms));
        }
    }
    return probe;
}

json probe_function_3(const std::string& address, int first, long connect_limit_ms)
{
    return read_probe("function-3", "the same registers with function 3, read holding registers", address,
                      measurement_unit, read_holding_registers, first, connect_limit_ms);
}

json probe_unit(const std::string& address, int unit, int first, long connect_limit_ms)
{
    // Any unit other than 0 gets the name unit-255, while the label shows the number actually
    // used.
    return read_probe(unit == 0 ? "unit-0" : "unit-255",
                      "the library's request to unit " + std::to_string(unit) + " instead of 1", address, unit,
                      read_input_registers, first, connect_limit_ms);
}

json probe_other_measurement(const std::string& address, int first, long connect_limit_ms)
{
    return read_probe("other-measurement", "the other measurement's registers, for the plant file", address,
                      measurement_unit, read_input_registers, first, connect_limit_ms);
}

json probe_reply_times(const std::string& address, int first, long connect_limit_ms)
{
    json probe = {{"probe", "reply-times"},
                  {"label", std::to_string(timing_reads) + " reads in a row on one connection, for the reply time"},
                  {"wait_ms", read_wait_ms}};
    const auto connection = open(address, connect_limit_ms, probe);
    if (!connection)
        return probe;
    std::vector<double> times;
    // All reads share one connection; the first read that does not pass ends the loop and its
    // 1-based number is recorded, so times hold passing reads only.
    for (int i = 0; i < timing_reads; ++i) {
        const ExchangeRecord r = connection->read(measurement_unit, read_input_registers, first, 2);
        if (!r.passed) {
            probe["outcome"] = read_outcome(r);
            probe["failed_read"] = i + 1;
            break;
        }
        // The time of the last piece, when the reply became whole.
        times.push_back(r.pieces.back().ms);
    }
    // Fewer than timing_reads when a read failed.
    probe["reads"] = times.size();
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        probe["fastest_ms"] = rounded(times.front());
        // For an even count this takes the upper middle: of 4 sorted times, index 2; of 5, index
        // 2, the true middle.
        probe["median_ms"] = rounded(times[times.size() / 2]);
        probe["slowest_ms"] = rounded(times.back());
    }
    // Only a run with no failed read is given reply here; a failure has already set its own
    // outcome.
    if (!probe.contains("outcome"))
        probe["outcome"] = "reply";
    return probe;
}

json probe_second_connection(const std::string& address, int first, long connect_limit_ms)
{
    json probe = {{"probe", "second-connection"},
                  {"label", "a second connection, and a read on it, while a first one is open"}};
    // held is opened only to stay open while the second connection is tried; it closes when the
    // function returns.
    const auto held = open(address, connect_limit_ms, probe);
    if (!held) {
        // A failure of the first connection is prefixed first-, such as first-connect-refused, so
        // it is not taken for the second one failing.
        probe["outcome"] = "first-" + probe["outcome"].get<std::string>();
        return probe;
    }
    const auto second = open(address, connect_limit_ms, probe);
    if (!second)
        return probe;
    const ExchangeRecord r = second->read(measurement_unit, read_input_registers, first, 2);
    probe["outcome"] = read_outcome(r);
    probe["exchange"] = exchange_json(r);
    return probe;
}

json probe_idle_connection(const std::string& address, long connect_limit_ms)
{
    json probe = {{"probe", "idle-connection"},
                  {"label", "a connection that sends nothing, watched for 1 s"},
                  {"wait_ms", idle_watch_ms}};
    const auto connection = open(address, connect_limit_ms, probe);
    if (!connection)
        return probe;
    // Any bytes the instrument sends unasked are kept, up to a frame's size, to show them as hex.
    std::uint8_t byte[frame_size];
    const std::uint64_t start = probe_net::now_us();
    // One receive waits up to idle_watch_ms: timed_out means the connection stayed open, while a
    // close or reset also records when it came.
    const probe_net::Received r = probe_net::receive(connection->socket(), byte, frame_size, idle_watch_ms);
    const double ms = rounded(static_cast<double>(probe_net::now_us() - start) / 1000.0);
    switch (r.outcome) {
    case probe_net::ReceiveOutcome::timed_out: probe["outcome"] = "stays-open"; break;
    case probe_net::ReceiveOutcome::closed: probe["outcome"] = "closed"; probe["ms"] = ms; break;
    case probe_net::ReceiveOutcome::reset: probe["outcome"] = "reset"; probe["ms"] = ms; break;
    case probe_net::ReceiveOutcome::data:
        probe["outcome"] = "sent-unasked";
        probe["bytes"] = hex(byte, static_cast<std::size_t>(r.count));
        break;
    case probe_net::ReceiveOutcome::failed: probe["outcome"] = "receive-failed"; break;
    }
    return probe;
}

}  // namespace marvok::read::diagnose
