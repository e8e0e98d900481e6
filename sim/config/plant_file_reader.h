// The plant file reader: a plant file (or the settings object the control
// API takes) read as JSON, checked value by value, each failure naming where
// it is. Inside config/ only.
#pragma once

#include "sim/config/json_reader.h"
#include "sim/config/plant_config.h"
#include "sim/plant/measurement.h"
#include "sim/plant/settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marvok::sim::config {

using nlohmann::json;

// A value for an error message: a scalar as written, a list or an object by
// its kind (it may be huge, or nested deeper than printing should recurse).
inline std::string shown(const json& value)
{
    return value.is_primitive() ? value.dump() : std::string("an ") + value.type_name();
}

// Where in the file a value is, as "instruments[2].fault".
inline std::string child(const std::string& where, std::string_view key)
{
    return json_child(where, key);
}

// Reads a plant file, or a settings object, as JSON that knows where each
// value is: every failure names the file and the place in it (line and
// column for a syntax error, "instruments[2].fault" for a bad value).
class PlantFileReader {
public:
    explicit PlantFileReader(std::string path) : path_(std::move(path)) {}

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
            const auto setting = setting_named(key);
            if (!setting)
                continue;  // left to only(), which knows what else the object may hold
            const auto at = child(where, key);
            switch (*setting) {
            case Setting::fpm:
                patch.fpm = measurement(value, at);
                break;
            case Setting::f:
                patch.f = measurement(value, at);
                break;
            case Setting::fpm_wave:
                patch.fpm_wave = parsed(value, at, parse_wave);
                break;
            case Setting::f_wave:
                patch.f_wave = parsed(value, at, parse_wave);
                break;
            case Setting::fpm_noise:
                patch.fpm_noise = parsed(value, at, parse_noise);
                break;
            case Setting::f_noise:
                patch.f_noise = parsed(value, at, parse_noise);
                break;
            case Setting::fault:
                patch.fault = parsed(value, at, [](const std::string& text) {
                    const auto fault = parse_fault(text);
                    if (!fault)
                        throw std::invalid_argument("unknown fault mode " + in_quotes(text) + " (see --help)");
                    return *fault;
                });
                break;
            case Setting::fault_rate: {
                const double rate = number(value, at);
                if (!(rate >= 0 && rate <= 1))
                    fail(at, "must be from 0 to 1, not " + value.dump());
                patch.fault_rate = rate;
                break;
            }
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

}  // namespace marvok::sim::config
