// The plant file reader: a plant file (or the settings object the control
// API takes) read as JSON, checked value by value, each failure naming where
// it is. Inside config/ only.
#pragma once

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
    return where.empty() ? std::string(key) : where + "." + std::string(key);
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

        // A first pass finds what the document itself would hide: a key given
        // twice (one of its values would be lost without a word) and a number
        // beyond a double, each with where it is. The document is read only
        // then, without a callback: a callback makes the parser rescan the
        // enclosing list after every object, quadratic in the entries.
        KeyWatch watch(*this);
        json::sax_parse(text_, &watch);
        try {
            json document = json::parse(text_);
            if (!document.is_object())
                fail("the plant must be a JSON object");
            return document;
        } catch (const json::parse_error& e) {
            syntax_error(e.byte, e.what());
        } catch (const json::exception& e) {
            fail(e.what());
        }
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
    // Follows the parse to know where each value is, as "instruments[2].fpm".
    class KeyWatch : public nlohmann::json_sax<json> {
    public:
        explicit KeyWatch(const PlantFileReader& file) : file_(file) {}

        bool null() override { return value(); }
        bool boolean(bool) override { return value(); }
        bool number_integer(number_integer_t) override { return value(); }
        bool number_unsigned(number_unsigned_t) override { return value(); }
        bool number_float(number_float_t, const string_t&) override { return value(); }
        bool string(string_t&) override { return value(); }
        bool binary(binary_t&) override { return value(); }
        bool start_object(std::size_t) override
        {
            open(true);
            return true;
        }
        bool key(string_t& key) override
        {
            auto& level = levels_.back();
            if (!level.keys.insert(key).second)
                fail(where(levels_.size() - 1), "key " + in_quotes(key) + " is given twice in one object");
            level.key = key;
            return true;
        }
        bool end_object() override { return close(); }
        bool start_array(std::size_t) override
        {
            open(false);
            return true;
        }
        bool end_array() override { return close(); }
        bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override
        {
            // A number beyond a double is the lexer's doing, not a syntax
            // error: name the key it was given for.
            if (dynamic_cast<const json::out_of_range*>(&e))
                fail(where(levels_.size()), "number " + token + " is beyond what a double holds");
            file_.syntax_error(position, e.what());
        }

    private:
        struct Level {
            bool object;
            std::string key;
            std::size_t index = 0;  // of the next value in a list
            std::set<std::string> keys;
        };

        void open(bool object)
        {
            levels_.push_back({object, {}, 0, {}});
        }
        bool close()
        {
            levels_.pop_back();
            return value();
        }
        // A value is done: a list's next one has the next index.
        bool value()
        {
            if (!levels_.empty() && !levels_.back().object)
                ++levels_.back().index;
            return true;
        }
        // Where the value under the first `depth` levels is.
        std::string where(std::size_t depth) const
        {
            std::string path;
            for (std::size_t i = 0; i < depth; ++i) {
                const auto& level = levels_[i];
                path = level.object ? child(path, level.key) : path + "[" + std::to_string(level.index) + "]";
            }
            return path;
        }
        [[noreturn]] void fail(const std::string& where, const std::string& what) const
        {
            if (where.empty())
                file_.fail(what);
            file_.fail(where, what);
        }

        const PlantFileReader& file_;
        std::vector<Level> levels_;
    };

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
