#include "sim/config/plant_config.h"

#include "sim/config/json_reader.h"

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <span>

namespace marvok::sim {

namespace {

using nlohmann::json;
using asio::ip::address;

// The plant file -------------------------------------------------------------

// A value for an error message: a scalar as written, a list or an object by
// its kind (it may be huge, or nested deeper than printing should recurse).
std::string shown(const json& value)
{
    return value.is_primitive() ? value.dump() : std::string("an ") + value.type_name();
}

// Where in the file a value is, as "instruments[2].fault".
std::string child(const std::string& where, std::string_view key)
{
    return json_child(where, key);
}

class FileReader {
public:
    explicit FileReader(std::string path) : path_(std::move(path)) {}

    json load()
    {
        // Only a regular file has an end a reader can count on: a device or a
        // pipe could feed it without end.
        std::error_code ec;
        const auto status = std::filesystem::status(path_, ec);
        if (ec || !std::filesystem::exists(status))
            fail("cannot read it: " + (ec ? ec.message() : std::string(std::strerror(ENOENT))));
        if (std::filesystem::is_directory(status))
            fail("cannot read it: it is a folder");
        if (!std::filesystem::is_regular_file(status))
            fail("cannot read it: it is not a regular file");
        std::ifstream in(path_, std::ios::binary);
        if (!in)
            fail("cannot read it: " + std::string(std::strerror(errno)));
        const auto too_large = [&] {
            fail("it is larger than " + std::to_string(max_plant_file_size >> 20) + " MiB, the most a plant file may be");
        };
        const auto size = std::filesystem::file_size(path_, ec);
        if (!ec && size > max_plant_file_size)
            too_large();
        // Read up to one byte past the limit, in case the file grew since.
        std::array<char, 65536> chunk;
        while (in && text_.size() <= max_plant_file_size) {
            in.read(chunk.data(), chunk.size());
            text_.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        }
        if (in.bad())
            fail("cannot read it");
        if (text_.size() > max_plant_file_size)
            too_large();
        return parse();
    }

    json parse(std::string_view text)
    {
        text_.assign(text);
        return parse();
    }

    json parse()
    {
        json document;
        try {
            document = read_json(text_);
        } catch (const JsonError& e) {
            if (e.byte)
                syntax_error(*e.byte, e.reason);
            if (e.where.empty())
                fail(e.reason);
            fail(e.where, e.reason);
        } catch (const json::exception& e) {
            fail(e.what());
        }
        if (!document.is_object())
            fail("the plant must be a JSON object");
        return document;
    }

    [[noreturn]] void fail(const std::string& what) const { throw PlantError(path_ + ": " + what); }
    [[noreturn]] void fail(const std::string& where, const std::string& what) const
    {
        throw SettingError(path_ + ": " + where + ": " + what, where, what);
    }

    // Only the keys named; any other is most likely a typo.
    void only(const json& object, const std::string& where, std::span<const std::string_view> known) const
    {
        for (const auto& [key, value] : object.items())
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                std::string list;
                for (const auto name : known)
                    list += (list.empty() ? "" : ", ") + std::string(name);
                fail(child(where, key), "unknown key (known: " + list + ")");
            }
    }

    double number(const json& value, const std::string& where) const
    {
        if (!value.is_number())
            fail(where, "must be a number, not " + shown(value));
        return value.get<double>();
    }

    // A number, or "nan", "inf" or "-inf" (JSON has no number for them).
    float measurement(const json& value, const std::string& where) const
    {
        if (value.is_string()) {
            const auto text = value.get<std::string>();
            float parsed = 0;
            try {
                parsed = parse_set_point(text);
            } catch (const std::invalid_argument&) {
            }
            if (std::isfinite(parsed))
                fail(where, "must be a number, or \"nan\", \"inf\" or \"-inf\", not " + shown(value));
            return parsed;
        }
        const auto rounded = to_float(this->number(value, where));
        if (!rounded)
            fail(where, value.dump() + " is beyond what a float holds");
        return *rounded;
    }

    std::string text(const json& value, const std::string& where) const
    {
        if (!value.is_string())
            fail(where, "must be a string, not " + shown(value));
        return value.get<std::string>();
    }

    template <class Parse>
    auto parsed(const json& value, const std::string& where, Parse parse) const
    {
        const auto text = this->text(value, where);
        try {
            return parse(text);
        } catch (const std::invalid_argument& e) {
            fail(where, e.what());
        }
    }

    std::uint64_t whole(const json& value, const std::string& where, std::uint64_t most) const
    {
        // The parser keeps whole numbers of 0 and more as unsigned.
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > most)
            fail(where, "must be a whole number from 0 to " + std::to_string(most) + ", not " + shown(value));
        return value.get<std::uint64_t>();
    }

    SettingsPatch settings(const json& object, const std::string& where) const
    {
        SettingsPatch patch;
        for (const auto& [key, value] : object.items()) {
            const auto at = child(where, key);
            if (key == "fpm")
                patch.fpm = measurement(value, at);
            else if (key == "f")
                patch.f = measurement(value, at);
            else if (key == "fpm-wave")
                patch.fpm_wave = parsed(value, at, parse_wave);
            else if (key == "f-wave")
                patch.f_wave = parsed(value, at, parse_wave);
            else if (key == "fpm-noise")
                patch.fpm_noise = parsed(value, at, parse_noise);
            else if (key == "f-noise")
                patch.f_noise = parsed(value, at, parse_noise);
            else if (key == "fault")
                patch.fault = parsed(value, at, [](const std::string& text) {
                    const auto fault = parse_fault(text);
                    if (!fault)
                        throw std::invalid_argument("unknown fault mode " + in_quotes(text) + " (see --help)");
                    return *fault;
                });
            else if (key == "fault-rate") {
                const double rate = number(value, at);
                if (!(rate >= 0 && rate <= 1))
                    fail(at, "must be from 0 to 1, not " + value.dump());
                patch.fault_rate = rate;
            }
        }
        return patch;
    }

    std::vector<std::string> listen(const json& value, const std::string& where) const
    {
        std::vector<std::string> items;
        if (value.is_string()) {
            items.push_back(value.get<std::string>());
        } else if (value.is_array() && !value.empty()) {
            for (std::size_t i = 0; i < value.size(); ++i)
                items.push_back(text(value[i], where + "[" + std::to_string(i) + "]"));
        } else {
            fail(where, "must be an address or range, or a list of them, not " + shown(value));
        }
        std::vector<std::string> addresses;
        for (const auto& item : items) {
            try {
                auto more = expand_range(item);
                addresses.insert(addresses.end(), more.begin(), more.end());
            } catch (const std::invalid_argument& e) {
                fail(where, e.what());
            }
        }
        return addresses;
    }

private:
    [[noreturn]] void syntax_error(std::size_t byte, std::string what) const
    {
        // Line and column of the byte the parser stopped at.
        const auto stop = std::min<std::size_t>(byte > 0 ? byte - 1 : 0, text_.size());
        const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(stop), '\n');
        const auto line_start = text_.rfind('\n', stop == 0 ? 0 : stop - 1);
        const auto column = stop - (line_start == std::string::npos || stop == 0 ? 0 : line_start + 1) + 1;
        // nlohmann's own prefix ("[json.exception...] parse error at line L, column C: ").
        if (const auto column_at = what.find("column "); column_at != std::string::npos)
            if (const auto colon = what.find(": ", column_at); colon != std::string::npos)
                what.erase(0, colon + 2);
        throw SettingError(path_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what, "",
                           "malformed JSON at line " + std::to_string(line) + ", column " +
                               std::to_string(column) + ": " + what);
    }

    std::string path_;
    std::string text_;
};

// The keys of an entry: its addresses and the settings of the defaults.
constexpr std::array<std::string_view, 9> entry_keys = {
    "listen", "fpm", "fpm-wave", "fpm-noise", "f", "f-wave", "f-noise", "fault", "fault-rate"};
constexpr auto setting_keys = std::span(entry_keys).subspan(1);
constexpr std::array<std::string_view, 9> top_keys = {
    "port", "seed", "request-timeout", "idle-timeout", "max-connections", "listen", "defaults", "instruments", "http"};

// The addresses of a plant in the order they were first named, each with
// the patch of its own entries.
class Entries {
public:
    void add(const std::vector<std::string>& addresses, const SettingsPatch& patch = {})
    {
        for (const auto& text : addresses) {
            const auto [at, added] = index_.try_emplace(asio::ip::make_address(text), list_.size());
            if (added)
                list_.push_back({text, {}});
            if (list_.size() > max_addresses)
                throw PlantError("the plant has more than " + std::to_string(max_addresses) + " addresses");
            list_[at->second].second.merge(patch);
        }
    }
    bool empty() const { return list_.empty(); }
    const std::vector<std::pair<std::string, SettingsPatch>>& list() const { return list_; }

private:
    std::map<address, std::size_t> index_;
    std::vector<std::pair<std::string, SettingsPatch>> list_;
};


}  // namespace

SettingsPatch parse_settings(std::string_view json_text, const std::string& source)
{
    FileReader reader(source);
    json document;
    try {
        document = reader.parse(json_text);
    } catch (const SettingError&) {
        throw;
    } catch (const PlantError& e) {
        // Not an object, or a key twice: about the whole text, no one key.
        std::string reason = e.what();
        reason.erase(0, std::min(reason.size(), source.size() + 2));
        throw SettingError(e.what(), "", reason);
    }
    if (!document.is_object())
        throw SettingError(source + ": must be a JSON object of settings", "", "must be a JSON object of settings");
    reader.only(document, "", setting_keys);
    return reader.settings(document, "");
}

HttpEndpoint parse_http_endpoint(std::string_view text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        throw std::invalid_argument(in_quotes(text) + " is not ADDR:PORT");
    auto host = text.substr(0, colon);
    const auto port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
        throw std::invalid_argument(in_quotes(text) + ": an IPv6 address goes in brackets, as [::1]:8502");
    unsigned port = 0;
    const auto end = port_text.data() + port_text.size();
    const auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
    if (port_text.empty() || ec != std::errc{} || ptr != end || port > 65535)
        throw std::invalid_argument(in_quotes(text) + ": the port must be a whole number from 0 to 65535");
    return {parse_address(host).to_string(), static_cast<std::uint16_t>(port)};
}

Plant resolve_plant(const PlantRequest& request, std::uint64_t fallback_seed)
{
    Plant plant;
    SettingsPatch file_defaults;
    Entries entries;
    std::optional<std::uint16_t> file_port;
    std::optional<std::uint64_t> file_seed;

    for (const auto& item : request.listen) {
        try {
            entries.add(expand_range(item));
        } catch (const std::invalid_argument& e) {
            throw PlantError(std::string("--listen: ") + e.what());
        }
    }

    if (!request.config.empty()) {
        FileReader file(request.config);
        const json document = file.load();
        file.only(document, "", top_keys);
        if (document.contains("port"))
            file_port = static_cast<std::uint16_t>(file.whole(document["port"], "port", 65535));
        if (document.contains("seed"))
            file_seed = file.whole(document["seed"], "seed", std::numeric_limits<std::uint64_t>::max());
        const auto timeout = [&](const char* key) {
            return std::chrono::milliseconds(
                file.whole(document[key], key, static_cast<std::uint64_t>(max_timeout.count())));
        };
        if (document.contains("request-timeout"))
            plant.limits.request_timeout = timeout("request-timeout");
        if (document.contains("idle-timeout"))
            plant.limits.idle_timeout = timeout("idle-timeout");
        if (document.contains("max-connections"))
            plant.limits.max_connections = static_cast<std::size_t>(
                file.whole(document["max-connections"], "max-connections", max_connections_limit));
        if (document.contains("listen"))
            entries.add(file.listen(document["listen"], "listen"));
        if (document.contains("http"))
            plant.http = file.parsed(document["http"], "http", parse_http_endpoint);
        if (document.contains("defaults")) {
            const auto& defaults = document["defaults"];
            if (!defaults.is_object())
                file.fail("defaults", "must be an object of settings");
            file.only(defaults, "defaults", setting_keys);
            file_defaults = file.settings(defaults, "defaults");
        }
        if (document.contains("instruments")) {
            const auto& list = document["instruments"];
            if (!list.is_array())
                file.fail("instruments", "must be a list of objects");
            for (std::size_t i = 0; i < list.size(); ++i) {
                const auto where = "instruments[" + std::to_string(i) + "]";
                const auto& entry = list[i];
                if (!entry.is_object())
                    file.fail(where, "must be an object with listen and settings");
                if (!entry.contains("listen"))
                    file.fail(where, "has no listen: which addresses it is for");
                file.only(entry, where, entry_keys);
                entries.add(file.listen(entry["listen"], child(where, "listen")), file.settings(entry, where));
            }
        }
    }

    if (entries.empty())
        entries.add({"127.0.0.1"});

    plant.port = request.port ? *request.port : file_port.value_or(plant.port);
    plant.seed = request.seed ? *request.seed : file_seed.value_or(fallback_seed);
    if (request.request_timeout)
        plant.limits.request_timeout = *request.request_timeout;
    if (request.idle_timeout)
        plant.limits.idle_timeout = *request.idle_timeout;
    if (request.max_connections)
        plant.limits.max_connections = *request.max_connections;
    if (request.http)
        plant.http = request.http;
    plant.instruments.reserve(entries.list().size());
    for (const auto& [text, patch] : entries.list()) {
        Settings settings;
        file_defaults.apply_to(settings);
        request.flags.apply_to(settings);
        patch.apply_to(settings);
        for (const auto& [name, measurement] : {std::pair{"FPM", &settings.fpm}, std::pair{"F", &settings.f}})
            if (!measurement->fits_float())
                throw PlantError(text + ": " + beyond_float(name, *measurement));
        plant.instruments.push_back({text, settings});
    }
    return plant;
}

std::string dump(const Plant& plant)
{
    // Numbers in their shortest form that reads back as the same value; a
    // set point JSON has no number for is written as the text it reads from.
    const auto set_point = [](float value) {
        const auto text = format_number(value);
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
    const char* separator = "\n  ";
    for (const auto& [address, settings] : plant.instruments) {
        out += separator;
        separator = ",\n  ";
        out += "{\"listen\": \"" + address + "\"";
        for (const auto& [name, measurement] : {std::pair{"fpm", &settings.fpm}, std::pair{"f", &settings.f}}) {
            out += std::string(", \"") + name + "\": " + set_point(measurement->value);
            out += std::string(", \"") + name + "-wave\": \"" + to_string(measurement->wave) + "\"";
            out += std::string(", \"") + name + "-noise\": \"" + to_string(measurement->noise) + "\"";
        }
        out += ", \"fault\": \"" + to_string(settings.fault) + "\", \"fault-rate\": " +
               format_number(settings.fault.rate) + "}";
    }
    out += "\n]}\n";
    return out;
}

}  // namespace marvok::sim
