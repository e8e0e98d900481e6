/*
 * Turns the plant's values into the JSON the API returns: settings under their plant-file names,
 * an instrument's readings, last served values and counters, register arrays, and the run's
 * identity with the plant's totals. Float set points go through their shortest text so they show
 * as the plant file writes them, and values JSON has no number for become text.
 */
#include "sim/http/views.h"

#include "sim/plant/settings.h"

#include <cmath>
#include <string>

namespace marvok::sim::http {

namespace {

// A number as the plant file writes it: a float set point shown by its
// shortest text, not by its widened double's digits.
json float_json(float value)
{
    // NaN and the infinities have no JSON number, so format_number's text is sent instead.
    if (!std::isfinite(value))
        return format_number(value);
    // Reading the shortest float text back as a double makes 0.1f show as 0.1 rather than the
    // longer digits of its widened double.
    return std::stod(format_number(value));
}

json double_json(double value)
{
    if (!std::isfinite(value))
        return format_number(value);
    // A finite double is already what JSON holds and passes through unchanged.
    return value;
}

json served_json(const std::optional<Served>& served)
{
    // An instrument that has served no value yet shows null rather than an object.
    if (!served)
        return nullptr;
    return {{"value", float_json(served->value)}, {"t", served->t}};
}

json setting_json(const Settings& settings, Setting setting)
{
    switch (setting) {
    case Setting::fpm:
        return float_json(settings.fpm.value);
    case Setting::fpm_wave:
        return to_string(settings.fpm.wave);
    case Setting::fpm_noise:
        return to_string(settings.fpm.noise);
    case Setting::f:
        return float_json(settings.f.value);
    case Setting::f_wave:
        return to_string(settings.f.wave);
    case Setting::f_noise:
        return to_string(settings.f.noise);
    case Setting::fault:
        return to_string(settings.fault);
    case Setting::fault_rate:
        return settings.fault.rate;
    }
    // Reached only for a value outside the listed enumerators, which shows as null.
    return nullptr;
}

}  // namespace

json settings_json(const Settings& settings)
{
    json object = json::object();
    // One key per entry of the setting_names table, each value rendered by setting_json.
    for (const auto& entry : setting_names)
        object[std::string(entry.name)] = setting_json(settings, entry.setting);
    return object;
}

json instrument_json(const InstrumentView& view)
{
    // last_request and last_client are null when absent, and a client address that is not known()
    // shows as null too.
    return {
        {"address", view.address},
        {"settings", settings_json(view.settings)},
        {"now", {{"fpm", double_json(view.fpm_now)}, {"f", double_json(view.f_now)}}},
        {"served", {{"fpm", served_json(view.fpm_served)}, {"f", served_json(view.f_served)}}},
        {"counters",
         {{"requests", view.counters.requests},
          {"faults", view.counters.faults},
          {"connections_open", view.counters.connections_open},
          {"last_request", view.counters.last_request ? json(*view.counters.last_request) : json(nullptr)},
          {"last_client", view.counters.last_client && view.counters.last_client->known()
                              ? json(to_string(*view.counters.last_client))
                              : json(nullptr)}}},
        {"script_left", view.script_left},
    };
}

json holding_json(const std::array<std::uint16_t, protocol::holding_register_count>& registers)
{
    // The array becomes a JSON list of numbers, one per register in order.
    return {{"registers", registers}};
}

json input_json(const std::array<std::uint16_t, protocol::input_register_count>& registers)
{
    return {{"registers", registers}};
}

json plant_json(const RunInfo& plant, std::size_t instruments, const Totals& totals,
                const ConnectionTotals& connections)
{
    // The connection counts come from the Modbus side through ConnectionTotals, the request and
    // fault counts from the plant's Totals; both land under totals.
    return {{"seed", plant.seed},
            {"port", plant.port},
            {"started", plant.started},
            {"run", plant.run},
            {"instruments", instruments},
            {"totals",
             {{"connections_open", connections.open},
              {"connections_accepted", connections.accepted},
              {"requests", totals.requests},
              {"faults", totals.faults}}}};
}

}  // namespace marvok::sim::http
