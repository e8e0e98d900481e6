/*
 * Writes the plant's totals and the API's connection counts as Prometheus text: for each metric a
 * HELP and a TYPE line, then one sample line per series, with labelled series sharing one metric's
 * header. The plant's totals are taken once, at the start, so every plant line comes from the same
 * call.
 */
#include "sim/http/metrics.h"

namespace marvok::sim::http {

std::string metrics_text(const Plant& plant, const ConnectionTotals& connections)
{
    const auto totals = plant.totals();
    std::string out;
    // Writes the two header lines of one metric; the samples that follow must carry its name.
    const auto metric = [&](const char* name, const char* type, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    // The name may carry labels, as in name{function="3"}; any arithmetic value is written by
    // std::to_string.
    const auto line = [&](const std::string& name, auto value) {
        out += name + " " + std::to_string(value) + "\n";
    };
    metric("marvok_sim_instruments", "gauge", "Instruments in the plant.");
    line("marvok_sim_instruments", plant.size());
    metric("marvok_sim_connections_open", "gauge", "Modbus connections open now.");
    line("marvok_sim_connections_open", connections.open);
    metric("marvok_sim_connections_accepted_total", "counter", "Modbus connections accepted.");
    line("marvok_sim_connections_accepted_total", connections.accepted);
    metric("marvok_sim_requests_total", "counter", "Complete Modbus requests taken, answered or not.");
    line("marvok_sim_requests_total", totals.requests);
    metric("marvok_sim_faults_total", "counter", "Requests that met a fault or a script step other than serve.");
    line("marvok_sim_faults_total", totals.faults);
    metric("marvok_sim_requests_by_function_total", "counter", "Requests by Modbus function code.");
    // A function code shows only once it has requests, except 3, 4, 6 and 16, which are always
    // present: code 1 with no requests gives no line, code 3 with none gives a line with 0.
    for (std::size_t code = 0; code < totals.by_function.size(); ++code)
        if (totals.by_function[code] > 0 || code == 3 || code == 4 || code == 6 || code == 16)
            line("marvok_sim_requests_by_function_total{function=\"" + std::to_string(code) + "\"}",
                 totals.by_function[code]);
    metric("marvok_sim_faults_by_kind_total", "counter", "Faults and script steps applied, by kind.");
    // One series per step kind but serve, indexed into by_kind by the kind's numeric value.
    for (const auto& [kind, name] : step_names)
        if (kind != Step::Kind::serve)  // never a fault
            line("marvok_sim_faults_by_kind_total{kind=\"" + std::string(name) + "\"}",
                 totals.by_kind[static_cast<std::size_t>(kind)]);
    metric("marvok_sim_event_subscribers", "gauge", "Readers of the event stream now.");
    line("marvok_sim_event_subscribers", totals.subscribers);
    metric("marvok_sim_events_dropped_total", "counter", "Events lost by subscribers that read too slowly.");
    line("marvok_sim_events_dropped_total", totals.events_dropped);
    return out;
}

}  // namespace marvok::sim::http
