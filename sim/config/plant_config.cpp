/*
 * Turns the command line and an optional plant file into a PlantConfig, and reads plant files sent
 * to a running plant. resolve_plant() first puts the --listen addresses into a FileLayer.
 * read_file_layer() then adds the file's top-level values, its listen, its defaults and its
 * instrument entries. instruments_of() stacks the settings layers for each address.
 * read_plant_change() does the same file reading with a check on served addresses and no command
 * line, parse_settings() and parse_http_endpoint() read single pieces, and dump() writes a plant
 * back as a plant file.
 */
#include "sim/config/plant_config.h"

#include "sim/config/plant_file_reader.h"
#include "sim/config/plant_script.h"

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <span>

namespace marvok::sim {

namespace {

using config::json;
using config::PlantFileReader;
using config::child;
using config::shown;
using asio::ip::address;

// The keys of an entry: its addresses, the settings of the defaults, and
// the script of its first requests.
constexpr auto entry_keys = [] {
    // Slot 0 is "listen", slots 1 to setting_count the setting names, and the last slot "script".
    std::array<std::string_view, 2 + setting_count> keys{"listen"};
    for (std::size_t i = 0; i < setting_count; ++i)
        keys[1 + i] = setting_names[i].name;
    keys[1 + setting_count] = "script";
    return keys;
}();
// Only the setting names: "listen" and "script" are left out, so a defaults object or a settings
// body cannot give them.
constexpr auto setting_keys = std::span(entry_keys).subspan(1, setting_count);
constexpr std::array<std::string_view, 9> top_keys = {
    "port", "seed", "request-timeout", "idle-timeout", "max-connections", "listen", "defaults", "instruments", "http"};

// The addresses of a plant in the order they were first named, each with
// the patch of its own entries.
class Entries {
public:
    // index_ maps the parsed address to its position in list_. An address named again keeps its
    // first position and first spelling; only its patch grows.
    void add(const std::vector<std::string>& addresses, const SettingsPatch& patch = {})
    {
        for (const auto& text : addresses) {
            const auto [at, added] = index_.try_emplace(asio::ip::make_address(text), list_.size());
            if (added)
                list_.push_back({text, {}});
            // Checked after each address. A repeated address does not grow list_, so it never
            // trips the limit.
            if (list_.size() > max_addresses)
                throw PlantError("the plant has more than " + std::to_string(max_addresses) + " addresses");
            // Each entry naming the address merges its patch into the one it has, in the order the
            // entries are read.
            list_[at->second].second.merge(patch);
        }
    }
    // The last entry's script that names an address wins, as its settings do.
    void script(const std::vector<std::string>& addresses, const std::vector<Step>& steps)
    {
        // index_.at() throws for an address not yet added, so add() must see these addresses
        // first, as read_file_layer() ensures.
        for (const auto& text : addresses)
            scripts_[index_.at(asio::ip::make_address(text))] = steps;
    }
    bool empty() const { return list_.empty(); }
    const std::vector<std::pair<std::string, SettingsPatch>>& list() const { return list_; }
    // An entry without a script gets an empty list.
    std::vector<Step> script_of(std::size_t entry) const
    {
        const auto at = scripts_.find(entry);
        return at == scripts_.end() ? std::vector<Step>{} : at->second;
    }

private:
    // Keyed by the parsed address, so two spellings of one address share one entry.
    std::map<address, std::size_t> index_;
    std::vector<std::pair<std::string, SettingsPatch>> list_;
    std::map<std::size_t, std::vector<Step>> scripts_;
};


}  // namespace

// Runs one object through the plant file's reader. Errors about the whole text become a
// SettingError with an empty key, so they match per-key errors in form.
SettingsPatch parse_settings(std::string_view json_text, const std::string& source)
{
    PlantFileReader reader(source);
    json document;
    try {
        document = reader.parse(json_text);
    } catch (const SettingError&) {
        throw;
    } catch (const PlantError& e) {
        // Not an object, or a key twice: about the whole text, no one key.
        std::string reason = e.what();
        // Removes the leading source and ": " from the message: with source "the body", "the body:
        // not JSON" leaves "not JSON". std::min keeps the erase in range for a shorter message.
        reason.erase(0, std::min(reason.size(), source.size() + 2));
        throw SettingError(e.what(), "", reason);
    }
    // Text such as "[]" or "5" is valid JSON but not an object of settings.
    if (!document.is_object())
        throw SettingError(source + ": must be a JSON object of settings", "", "must be a JSON object of settings");
    reader.only(document, "", setting_keys);
    return reader.settings(document, "");
}

HttpEndpoint parse_http_endpoint(std::string_view text)
{
    // The last colon splits off the port, so "[::1]:8502" gives host "[::1]" and port "8502".
    // "::1:8502" leaves colons in an unbracketed host and is refused below.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        throw std::invalid_argument(in_quotes(text) + " is not ADDR:PORT");
    auto host = text.substr(0, colon);
    const auto port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
        throw std::invalid_argument(in_quotes(text) + ": an IPv6 address goes in brackets, as [::1]:8502");
    // Port 0 is allowed: any free port.
    const auto port = parse_whole(port_text);
    if (!port || *port > 65535)
        throw std::invalid_argument(in_quotes(text) + ": the port must be a whole number from 0 to 65535");
    // The address is kept in asio's written form, not as typed.
    return {parse_address(host).to_string(), static_cast<std::uint16_t>(*port)};
}

namespace {

// What a plant file gives, read and checked, before the command line's
// layer is laid over it.
struct FileLayer {
    SettingsPatch defaults;
    // In resolve_plant it already holds the --listen addresses before the file is read.
    Entries entries;
    // Each optional stays empty when the file does not give that key, so the command line or the
    // built-in value decides.
    std::optional<std::uint16_t> port;
    std::optional<std::uint64_t> seed;
    std::optional<std::chrono::milliseconds> request_timeout, idle_timeout;
    std::optional<std::size_t> max_connections;
    std::optional<HttpEndpoint> http;
};

// Whether an address is one the plant being changed serves; empty when the
// file makes a plant of its own.
using Served = std::function<bool(const std::string&)>;

// Every address `served` does not know is refused where it was named: a
// change meant for another plant must not half apply.
std::vector<std::string> named(const PlantFileReader& file, const json& value, const std::string& where,
                               const Served& served)
{
    auto addresses = file.listen(value, where);
    // An empty function is false, so the {} passed by resolve_plant() skips the check.
    if (served)
        for (const auto& address : addresses)
            if (!served(address))
                file.fail(where, address + " is not served by this plant");
    return addresses;
}

void read_file_layer(const PlantFileReader& file, const json& document, FileLayer& layer, const Served& served)
{
    // Unknown top-level keys are refused before any value is read.
    file.only(document, "", top_keys);
    if (document.contains("port"))
        layer.port = static_cast<std::uint16_t>(file.whole(document["port"], "port", 65535));
    if (document.contains("seed"))
        layer.seed = file.whole(document["seed"], "seed", std::numeric_limits<std::uint64_t>::max());
    // Each timeout is a whole number of milliseconds, up to max_timeout.
    const auto timeout = [&](const char* key) {
        return std::chrono::milliseconds(
            file.whole(document[key], key, static_cast<std::uint64_t>(max_timeout.count())));
    };
    if (document.contains("request-timeout"))
        layer.request_timeout = timeout("request-timeout");
    if (document.contains("idle-timeout"))
        layer.idle_timeout = timeout("idle-timeout");
    if (document.contains("max-connections"))
        layer.max_connections = static_cast<std::size_t>(
            file.whole(document["max-connections"], "max-connections", max_connections_limit));
    // Top-level listen addresses get no patch of their own: they take the defaults and the flags
    // only.
    if (document.contains("listen"))
        layer.entries.add(named(file, document["listen"], "listen", served));
    if (document.contains("http"))
        layer.http = file.parsed(document["http"], "http", parse_http_endpoint);
    if (document.contains("defaults")) {
        const auto& defaults = document["defaults"];
        if (!defaults.is_object())
            file.fail("defaults", "must be an object of settings");
        file.only(defaults, "defaults", setting_keys);
        layer.defaults = file.settings(defaults, "defaults");
    }
    if (document.contains("instruments")) {
        const auto& list = document["instruments"];
        if (!list.is_array())
            file.fail("instruments", "must be a list of objects");
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Paths such as "instruments[2]" place each error in its entry.
            const auto where = "instruments[" + std::to_string(i) + "]";
            const auto& entry = list[i];
            if (!entry.is_object())
                file.fail(where, "must be an object with listen and settings");
            // Tested before only(), so an entry lacking listen gets this message rather than one
            // about its other keys.
            if (!entry.contains("listen"))
                file.fail(where, "has no listen: which addresses it is for");
            file.only(entry, where, entry_keys);
            const auto addresses = named(file, entry["listen"], child(where, "listen"), served);
            // The addresses are added before the script, since script() looks each one up in
            // index_.
            layer.entries.add(addresses, file.settings(entry, where));
            if (entry.contains("script")) {
                try {
                    layer.entries.script(addresses, steps_from_json(entry["script"], child(where, "script")));
                } catch (const ScriptError& e) {
                    // A script error is re-raised as a file error at the place the script reader
                    // named.
                    file.fail(e.where, e.reason);
                }
            }
        }
    }
}

// Each address's settings, from the lowest layer up: the built-in defaults,
// the file's "defaults", the command line's flags, the file's entries.
std::vector<InstrumentOptions> instruments_of(const FileLayer& layer, const SettingsPatch& flags)
{
    std::vector<InstrumentOptions> instruments;
    const auto& list = layer.entries.list();
    instruments.reserve(list.size());
    for (std::size_t entry = 0; entry < list.size(); ++entry) {
        const auto& [text, patch] = list[entry];
        Settings settings;
        // Later layers override earlier ones: with defaults fpm 10, --fpm 20 and an entry fpm 30,
        // the address gets 30.
        layer.defaults.apply_to(settings);
        flags.apply_to(settings);
        patch.apply_to(settings);
        // Checked only after all layers, so a set point beyond a float that a later layer replaces
        // never fails.
        for (const auto& [name, measurement] : {std::pair{"FPM", &settings.fpm}, std::pair{"F", &settings.f}})
            if (!measurement->fits_float())
                throw PlantError(text + ": " + beyond_float(name, *measurement));
        instruments.push_back({text, settings, layer.entries.script_of(entry)});
    }
    return instruments;
}

}  // namespace

// Every value is chosen as the command line's, else the file's, else the built-in one, except the
// seed, which falls back to fallback_seed.
PlantConfig resolve_plant(const CommandLineLayer& request, std::uint64_t fallback_seed)
{
    PlantConfig plant;
    FileLayer file_layer;

    // --listen goes first, so its addresses come first in the plant's order.
    for (const auto& item : request.listen) {
        try {
            // A bad range is reported under --listen, not as a file error.
            file_layer.entries.add(expand_range(item));
        } catch (const std::invalid_argument& e) {
            throw PlantError(std::string("--listen: ") + e.what());
        }
    }

    if (!request.config.empty()) {
        PlantFileReader file(request.config);
        read_file_layer(file, file.load(), file_layer, {});
    }

    if (file_layer.entries.empty())
        file_layer.entries.add({"127.0.0.1"});

    // With neither giving a port, plant.port keeps its default 502.
    plant.port = request.port ? *request.port : file_layer.port.value_or(plant.port);
    plant.seed = request.seed ? *request.seed : file_layer.seed.value_or(fallback_seed);
    plant.limits.request_timeout =
        request.request_timeout.value_or(file_layer.request_timeout.value_or(plant.limits.request_timeout));
    plant.limits.idle_timeout =
        request.idle_timeout.value_or(file_layer.idle_timeout.value_or(plant.limits.idle_timeout));
    plant.limits.max_connections =
        request.max_connections.value_or(file_layer.max_connections.value_or(plant.limits.max_connections));
    plant.http = request.http ? request.http : file_layer.http;
    // The flags sit between the file's defaults and its entries.
    plant.instruments = instruments_of(file_layer, request.flags);
    return plant;
}

PlantChange read_plant_change(std::string_view text, const std::string& source,
                              const std::function<bool(const std::string&)>& served)
{
    // source names the text in messages where a file path would.
    PlantFileReader file(source);
    const json document = file.parse(text);
    FileLayer layer;
    read_file_layer(file, document, layer, served);
    PlantChange change;
    // No flags: a change gets the built-in defaults, the file's defaults and its entries, not the
    // command line's flags.
    change.instruments = instruments_of(layer, {});
    // These keys are still read and checked above, then only reported, in the order of
    // live_keys_not_applied.
    for (const auto key : live_keys_not_applied)
        if (document.contains(std::string(key)))
            change.not_applied.emplace_back(key);
    return change;
}

std::string dump(const PlantConfig& plant)
{
    // Numbers in their shortest form that reads back as the same value; a
    // set point JSON has no number for is written as the text it reads from.
    const auto set_point = [](float value) {
        const auto text = format_number(value);
        // NaN and the infinities have no JSON number, so they go in as quoted text.
        if (!std::isfinite(value))
            return "\"" + text + "\"";
        // "-0" would read back as the whole number 0, losing the sign that
        // the register's bits carry.
        return value == 0 && std::signbit(value) ? std::string("-0.0") : text;
    };
    const auto& limits = plant.limits;
    std::string out = "{\"port\": " + std::to_string(plant.port) + ", \"seed\": " + std::to_string(plant.seed) +
                      ",\n \"request-timeout\": " + std::to_string(limits.request_timeout.count()) +
                      ", \"idle-timeout\": " + std::to_string(limits.idle_timeout.count()) +
                      ", \"max-connections\": " + std::to_string(limits.max_connections) + ",\n \"instruments\": [";
    // The first entry starts with a newline alone and each later one with a comma, so no trailing
    // comma is written.
    const char* separator = "\n  ";
    for (const auto& [address, settings, script] : plant.instruments) {
        out += separator;
        separator = ",\n  ";
        out += "{\"listen\": \"" + address + "\"";
        for (const auto& [name, measurement] : {std::pair{"fpm", &settings.fpm}, std::pair{"f", &settings.f}}) {
            out += std::string(", \"") + name + "\": " + set_point(measurement->value);
            out += std::string(", \"") + name + "-wave\": \"" + to_string(measurement->wave) + "\"";
            out += std::string(", \"") + name + "-noise\": \"" + to_string(measurement->noise) + "\"";
        }
        out += ", \"fault\": \"" + to_string(settings.fault) + "\", \"fault-rate\": " +
               format_number(settings.fault.rate);
        // A script is written only when the instrument has steps, so an instrument without one
        // loads back with an empty script.
        if (!script.empty())
            out += ", \"script\": " + steps_to_json(script).dump();
        out += "}";
    }
    out += "\n]}\n";
    return out;
}

}  // namespace marvok::sim
