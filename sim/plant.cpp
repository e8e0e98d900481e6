/*
 * Builds a Plant, the simulated instruments with their settings and scripts plus port, seed,
 * limits and HTTP endpoint, from command-line requests and an optional JSON plant file, and writes
 * a Plant back out as JSON. FileReader loads and checks the file, and each check throws PlantError
 * or SettingError naming the value's place as "instruments[2].fpm". Entries gathers addresses in
 * the order they were first named and merges the settings patches given for each. resolve_plant
 * layers built-in values, the file and the command line; expand_range turns an address or range
 * into addresses, and parse_settings reads one settings object on its own.
 */
#include "plant.h"

#include "plant_script.h"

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

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// make_address takes only numeric text and resolves no names, so a host name is refused here.
address parse_address(std::string_view text)
{
    std::error_code ec;
    const auto parsed = asio::ip::make_address(std::string(text), ec);
    if (ec)
        throw std::invalid_argument(in_quotes(text) + " is not a numeric IPv4 or IPv6 address");
    return parsed;
}

// Big-endian bytes of either family, so that one walk serves both.
template <class Bytes>
Bytes plus_one(Bytes bytes)
{
    for (auto at = bytes.size(); at-- > 0;)
        if (++bytes[at] != 0)
            break;
    return bytes;
}

// LAST - FIRST + 1, or nothing when it is above max_addresses.
template <class Bytes>
std::optional<std::size_t> span_of(const Bytes& first, const Bytes& last)
{
    // Subtraction byte by byte from the least significant end.
    Bytes difference{};
    int borrow = 0;
    for (auto at = first.size(); at-- > 0;) {
        int digit = int(last[at]) - int(first[at]) - borrow;
        borrow = digit < 0;
        difference[at] = static_cast<std::uint8_t>(digit + (borrow ? 256 : 0));
    }
    std::uint64_t count = 0;
    for (std::size_t at = 0; at < difference.size(); ++at) {
        count = count * 256 + difference[at];
        // Stopping once count reaches max_addresses keeps a 16-byte IPv6 difference from
        // overflowing 64 bits, and turns any span above max_addresses into nothing.
        if (count >= max_addresses)
            return std::nullopt;
    }
    // The difference counts steps between the ends; both ends are included, hence the added one.
    return static_cast<std::size_t>(count + 1);
}

template <class Bytes, class Make>
std::vector<std::string> walk(Bytes first, std::size_t count, Make make)
{
    // count comes from span_of, so at most max_addresses strings are reserved and made.
    std::vector<std::string> addresses;
    addresses.reserve(count);
    for (std::size_t i = 0; i < count; ++i, first = plus_one(first))
        addresses.push_back(make(first).to_string());
    return addresses;
}

// The plant file -------------------------------------------------------------

// A value for an error message: a scalar as written, a list or an object by
// its kind (it may be huge, or nested deeper than printing should recurse).
std::string shown(const json& value)
{
    // type_name gives "array" or "object", so a list reads as "an array" in a message.
    return value.is_primitive() ? value.dump() : std::string("an ") + value.type_name();
}

// Where in the file a value is, as "instruments[2].fault".
std::string child(const std::string& where, std::string_view key)
{
    // A top-level key has no parent, so it stands alone, as "port".
    return where.empty() ? std::string(key) : where + "." + std::string(key);
}

// Holds the file's path, which starts every message, and its text, in which syntax_error counts
// lines; each checker takes a value and its place and throws instead of returning a bad value.
class FileReader {
public:
    explicit FileReader(std::string path) : path_(std::move(path)) {}

    json load()
    {
        // Only a regular file has an end a reader can count on: a device or a
        // pipe could feed it without end.
        std::error_code ec;
        // status follows symbolic links, so a link to a regular file is accepted.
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
        // The size check is a first refusal only; when file_size fails its error is passed over
        // and the bounded read below still limits the text.
        const auto size = std::filesystem::file_size(path_, ec);
        if (!ec && size > max_plant_file_size)
            too_large();
        // Read up to one byte past the limit, in case the file grew since.
        std::array<char, 65536> chunk;
        // The loop stops once text_ holds more than max_plant_file_size bytes, which is enough for
        // the check below to refuse the file.
        while (in && text_.size() <= max_plant_file_size) {
            in.read(chunk.data(), chunk.size());
            text_.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        }
        // At the end of the file the last read sets eof and fail, which ends the loop normally;
        // only badbit means the read itself failed.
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
        // KeyWatch throws on a repeated key, a number beyond a double or a syntax error, so text
        // that gets past this line has none of them.
        json::sax_parse(text_, &watch);
        try {
            json document = json::parse(text_);
            // A list or a scalar at the top has no keys to read and is refused as a whole.
            if (!document.is_object())
                fail("the plant must be a JSON object");
            return document;
        } catch (const json::parse_error& e) {
            // A parse error that still reaches here is reported with the line and column
            // syntax_error works out.
            syntax_error(e.byte, e.what());
        } catch (const json::exception& e) {
            fail(e.what());
        }
    }

    // The message is the path, then the reason, as "plant.json: cannot read it: it is a folder".
    [[noreturn]] void fail(const std::string& what) const { throw PlantError(path_ + ": " + what); }
    [[noreturn]] void fail(const std::string& where, const std::string& what) const
    {
        // SettingError carries the place and the reason apart as well as joined after the path, so
        // a catcher can use either.
        throw SettingError(path_ + ": " + where + ": " + what, where, what);
    }

    // Only the keys named; any other is most likely a typo.
    void only(const json& object, const std::string& where, std::span<const std::string_view> known) const
    {
        // The first unknown key fails and the message lists every known one: "fpn" under defaults
        // gives "defaults.fpn: unknown key (known: fpm, fpm-wave, ...)".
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
        // Integers and floats both pass and come back as a double.
        return value.get<double>();
    }

    // A number, or "nan", "inf" or "-inf" (JSON has no number for them).
    float measurement(const json& value, const std::string& where) const
    {
        // A string is accepted only for a value JSON has no number for: text that parse_set_point
        // reads as finite, or cannot read at all and so leaves at 0, is refused, so 1.5 must be
        // written as a JSON number.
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
        // When to_float gives nothing, the number is refused with its own JSON text in the
        // message.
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
        // An invalid_argument from the parser becomes a SettingError at where carrying the
        // parser's message; fail never returns, so the catch needs no return value.
        const auto text = this->text(value, where);
        try {
            return parse(text);
        } catch (const std::invalid_argument& e) {
            fail(where, e.what());
        }
    }

    // Negative numbers parse as number_integer and numbers with a fraction or exponent as
    // number_float, so -1 and even 5.0 are refused.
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
        // Keys outside the eight settings, such as listen and script in an entry, are passed over
        // here; callers run only() first to refuse the rest.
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
                    // parse_fault gives nothing for an unknown mode; the invalid_argument thrown
                    // here becomes a SettingError through parsed.
                    const auto fault = parse_fault(text);
                    if (!fault)
                        throw std::invalid_argument("unknown fault mode " + in_quotes(text) + " (see --help)");
                    return *fault;
                });
            else if (key == "fault-rate") {
                const double rate = number(value, at);
                // Both bounds are inclusive: 0 and 1 are accepted, 1.01 is not.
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
        // One string or a non-empty list of strings; an empty list, a number or an object is
        // refused.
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
                // Each item may be one address or a FIRST-LAST range; a repeat across items is
                // kept here and merged later by Entries.
                auto more = expand_range(item);
                addresses.insert(addresses.end(), more.begin(), more.end());
            } catch (const std::invalid_argument& e) {
                // A range error is reported at the listen key itself, not at the item's index.
                fail(where, e.what());
            }
        }
        return addresses;
    }

private:
    // Follows the parse to know where each value is, as "instruments[2].fpm".
    class KeyWatch : public nlohmann::json_sax<json> {
    public:
        // Keeps one Level per open object or list; each finished value, a closed container
        // included, moves the enclosing list's index on, so the place of the value being read can
        // be named when an error comes.
        explicit KeyWatch(const FileReader& file) : file_(file) {}

        // Each scalar only counts as a value; returning true lets the parse go on.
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
            // keys holds the names already seen in this object, so a second insert of one fails;
            // for {"instruments":[{"fpm":1,"fpm":2}]} the place named is "instruments[0]", the
            // object that holds the key.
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
        // where(levels_.size()) includes the innermost key or index, naming the value itself:
        // {"fpm": 1e999} is reported at "fpm".
        bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override
        {
            // A number beyond a double is the lexer's doing, not a syntax
            // error: name the key it was given for.
            if (dynamic_cast<const json::out_of_range*>(&e))
                fail(where(levels_.size()), "number " + token + " is beyond what a double holds");
            // Any other error is a syntax error, reported with its line and column.
            file_.syntax_error(position, e.what());
        }

    private:
        // key is the last key read in an object, index the position of the next value in a list,
        // and keys the names seen so far in an object.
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
            // The closed container is itself a value of its parent, so a parent list's index moves
            // on.
            levels_.pop_back();
            return value();
        }
        // A value is done: a list's next one has the next index.
        bool value()
        {
            // Inside an object no index moves; the key read next names the value.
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
                // Built from the outermost level in: a top object at key instruments, a list at
                // index 2 and an object at key fpm give "instruments[2].fpm".
                path = level.object ? child(path, level.key) : path + "[" + std::to_string(level.index) + "]";
            }
            return path;
        }
        [[noreturn]] void fail(const std::string& where, const std::string& what) const
        {
            // An empty place means the document as a whole, which gets a PlantError without a key.
            if (where.empty())
                file_.fail(what);
            file_.fail(where, what);
        }

        const FileReader& file_;
        std::vector<Level> levels_;
    };

    [[noreturn]] void syntax_error(std::size_t byte, std::string what) const
    {
        // Line and column of the byte the parser stopped at.
        const auto stop = std::min<std::size_t>(byte > 0 ? byte - 1 : 0, text_.size());
        // byte - 1 is taken as the index the parser stopped at, clamped to the text; for "{\n  x"
        // with byte 5, stop is 4, one newline lies before it so the line is 2, the line starts
        // after index 1, and the column is 4 - 2 + 1 = 3.
        const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(stop), '\n');
        const auto line_start = text_.rfind('\n', stop == 0 ? 0 : stop - 1);
        const auto column = stop - (line_start == std::string::npos || stop == 0 ? 0 : line_start + 1) + 1;
        // nlohmann's own prefix ("[json.exception...] parse error at line L, column C: ").
        if (const auto column_at = what.find("column "); column_at != std::string::npos)
            if (const auto colon = what.find(": ", column_at); colon != std::string::npos)
                what.erase(0, colon + 2);
        // The full message carries path:line:column, while the reason alone says where in the text
        // in words, with an empty place since a syntax error belongs to no key.
        throw SettingError(path_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what, "",
                           "malformed JSON at line " + std::to_string(line) + ", column " +
                               std::to_string(column) + ": " + what);
    }

    std::string path_;
    std::string text_;
};

// The keys of an entry: its addresses, the settings of the defaults, and
// the script of its first requests.
constexpr std::array<std::string_view, 10> entry_keys = {
    "listen", "fpm", "fpm-wave", "fpm-noise", "f", "f-wave", "f-noise", "fault", "fault-rate", "script"};
// Drops listen and script, keeping the eight settings from fpm through fault-rate.
constexpr auto setting_keys = std::span(entry_keys).subspan(1, 8);
constexpr std::array<std::string_view, 9> top_keys = {
    "port", "seed", "request-timeout", "idle-timeout", "max-connections", "listen", "defaults", "instruments", "http"};

// The addresses of a plant in the order they were first named, each with
// the patch of its own entries.
class Entries {
public:
    // Addresses are keyed by their parsed value, so one named twice keeps a single entry at the
    // place it was first named, and each later patch overrides the fields it sets.
    void add(const std::vector<std::string>& addresses, const SettingsPatch& patch = {})
    {
        for (const auto& text : addresses) {
            const auto [at, added] = index_.try_emplace(asio::ip::make_address(text), list_.size());
            if (added)
                list_.push_back({text, {}});
            // Checked after each addition, so a plant holds at most max_addresses distinct
            // addresses.
            if (list_.size() > max_addresses)
                throw PlantError("the plant has more than " + std::to_string(max_addresses) + " addresses");
            list_[at->second].second.merge(patch);
        }
    }
    // The last entry's script that names an address wins, as its settings do.
    void script(const std::vector<std::string>& addresses, const std::vector<Step>& steps)
    {
        // index_.at throws for an address never added; resolve_plant adds an entry's addresses
        // just before it names their script.
        for (const auto& text : addresses)
            scripts_[index_.at(asio::ip::make_address(text))] = steps;
    }
    bool empty() const { return list_.empty(); }
    const std::vector<std::pair<std::string, SettingsPatch>>& list() const { return list_; }
    std::vector<Step> script_of(std::size_t entry) const
    {
        const auto at = scripts_.find(entry);
        // An instrument without a script gets an empty list of steps.
        return at == scripts_.end() ? std::vector<Step>{} : at->second;
    }

private:
    // Maps each address to its position in list_; scripts_ is keyed by that same position.
    std::map<address, std::size_t> index_;
    std::vector<std::pair<std::string, SettingsPatch>> list_;
    std::map<std::size_t, std::vector<Step>> scripts_;
};

std::string describe(const Measurement& measurement)
{
    return format_number(measurement.value) + " with wave " + to_string(measurement.wave) + " and noise " +
           to_string(measurement.noise);
}

}  // namespace

SettingsPatch parse_settings(std::string_view json_text, const std::string& source)
{
    FileReader reader(source);
    json document;
    try {
        // A syntax error is already a SettingError and passes through untouched; the PlantErrors
        // of the document as a whole are turned into SettingErrors with no place below.
        document = reader.parse(json_text);
    } catch (const SettingError&) {
        throw;
    } catch (const PlantError& e) {
        // Not an object, or a key twice: about the whole text, no one key.
        std::string reason = e.what();
        // Strips "SOURCE: ", the prefix fail adds: with source "body", "body: the plant must be a
        // JSON object" becomes the bare reason.
        reason.erase(0, std::min(reason.size(), source.size() + 2));
        throw SettingError(e.what(), "", reason);
    }
    if (!document.is_object())
        throw SettingError(source + ": must be a JSON object of settings", "", "must be a JSON object of settings");
    // Only the eight settings are known here, so listen, script or a top-level key is refused.
    reader.only(document, "", setting_keys);
    return reader.settings(document, "");
}

std::span<const std::string_view> setting_names() { return setting_keys; }

HttpEndpoint parse_http_endpoint(std::string_view text)
{
    // The last colon splits off the port, so a bracketed IPv6 host keeps its own colons:
    // "[::1]:8502" gives host ::1 and port 8502.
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
    // from_chars reads digits only: a sign, an empty port or trailing text such as "80x" leaves ec
    // set or ptr short of the end.
    const auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
    if (port_text.empty() || ec != std::errc{} || ptr != end || port > 65535)
        throw std::invalid_argument(in_quotes(text) + ": the port must be a whole number from 0 to 65535");
    // The host is returned in to_string's form, and port 0 is accepted.
    return {parse_address(host).to_string(), static_cast<std::uint16_t>(port)};
}

std::vector<std::string> expand_range(std::string_view text)
{
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        return {parse_address(text).to_string()};
    }
    const auto first = parse_address(text.substr(0, dash)), last = parse_address(text.substr(dash + 1));
    const auto range = "range " + in_quotes(text);
    if (first.is_v4() != last.is_v4())
        throw std::invalid_argument(range + " mixes IPv4 and IPv6");
    // Both ends are of one family here, so the comparison is by address value.
    if (last < first)
        throw std::invalid_argument(range + " runs backwards: its first address is after its last");
    const auto too_many = [&] {
        return std::invalid_argument(range + " has more than " + std::to_string(max_addresses) + " addresses");
    };
    // Each family walks its own byte array, 4 bytes for IPv4 and 16 for IPv6, through the same
    // span_of and walk.
    if (first.is_v4()) {
        const auto count = span_of(first.to_v4().to_bytes(), last.to_v4().to_bytes());
        if (!count)
            throw too_many();
        return walk(first.to_v4().to_bytes(), *count, [](const auto& bytes) { return asio::ip::address_v4(bytes); });
    }
    const auto count = span_of(first.to_v6().to_bytes(), last.to_v6().to_bytes());
    if (!count)
        throw too_many();
    return walk(first.to_v6().to_bytes(), *count, [](const auto& bytes) { return asio::ip::address_v6(bytes); });
}

void SettingsPatch::apply_to(Settings& settings) const
{
    if (fpm)
        settings.fpm.value = *fpm;
    if (f)
        settings.f.value = *f;
    if (fpm_wave)
        settings.fpm.wave = *fpm_wave;
    if (f_wave)
        settings.f.wave = *f_wave;
    if (fpm_noise)
        settings.fpm.noise = *fpm_noise;
    if (f_noise)
        settings.f.noise = *f_noise;
    // A fault mode keeps the rate already in place, so a mode from a stronger layer does not undo
    // a weaker layer's rate; a rate in the same patch is applied after the mode.
    if (fault) {
        const double rate = settings.fault.rate;
        settings.fault = *fault;
        settings.fault.rate = rate;
    }
    if (fault_rate)
        settings.fault.rate = *fault_rate;
}

void SettingsPatch::merge(const SettingsPatch& over)
{
    // Only fields set in over replace these; unset ones leave this patch's values as they were.
    const auto take = [](auto& mine, const auto& theirs) {
        if (theirs)
            mine = theirs;
    };
    take(fpm, over.fpm);
    take(f, over.f);
    take(fpm_wave, over.fpm_wave);
    take(f_wave, over.f_wave);
    take(fpm_noise, over.fpm_noise);
    take(f_noise, over.f_noise);
    take(fault, over.fault);
    take(fault_rate, over.fault_rate);
}

Plant resolve_plant(const PlantRequest& request, std::uint64_t fallback_seed)
{
    Plant plant;
    SettingsPatch file_defaults;
    Entries entries;
    std::optional<std::uint16_t> file_port;
    std::optional<std::uint64_t> file_seed;

    // Command-line addresses are added first, so they lead the instrument order.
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
        // whole caps the port at 65535, so the narrowing cast keeps its value.
        if (document.contains("port"))
            file_port = static_cast<std::uint16_t>(file.whole(document["port"], "port", 65535));
        if (document.contains("seed"))
            file_seed = file.whole(document["seed"], "seed", std::numeric_limits<std::uint64_t>::max());
        // Each timeout is a whole number of milliseconds from 0 to max_timeout.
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
                // The entry's addresses are added with its settings; settings() passes over the
                // listen and script keys.
                const auto addresses = file.listen(entry["listen"], child(where, "listen"));
                entries.add(addresses, file.settings(entry, where));
                if (entry.contains("script")) {
                    try {
                        entries.script(addresses, steps_from_json(entry["script"], child(where, "script")));
                    } catch (const ScriptError& e) {
                        // A script error keeps its own place and reason, now behind the file's
                        // path.
                        file.fail(e.where, e.reason);
                    }
                }
            }
        }
    }

    // With no address from the command line or the file, a single instrument listens on 127.0.0.1.
    if (entries.empty())
        entries.add({"127.0.0.1"});

    // The command line wins over the file, which wins over Plant's own port and the fallback seed.
    plant.port = request.port ? *request.port : file_port.value_or(plant.port);
    plant.seed = request.seed ? *request.seed : file_seed.value_or(fallback_seed);
    // Limits from the file were set above; a command-line value replaces them here.
    if (request.request_timeout)
        plant.limits.request_timeout = *request.request_timeout;
    if (request.idle_timeout)
        plant.limits.idle_timeout = *request.idle_timeout;
    if (request.max_connections)
        plant.limits.max_connections = *request.max_connections;
    if (request.http)
        plant.http = request.http;
    plant.instruments.reserve(entries.list().size());
    for (std::size_t entry = 0; entry < entries.list().size(); ++entry) {
        const auto& [text, patch] = entries.list()[entry];
        Settings settings;
        // Layers from weakest to strongest: built-in Settings, the file's defaults, the
        // command-line flags, then the instrument's own entries, so an entry beats a flag.
        file_defaults.apply_to(settings);
        request.flags.apply_to(settings);
        patch.apply_to(settings);
        // An instrument whose FPM or F fails fits_float is refused, naming its value, wave and
        // noise.
        for (const auto& [name, measurement] : {std::pair{"FPM", &settings.fpm}, std::pair{"F", &settings.f}})
            if (!measurement->fits_float())
                throw PlantError(text + ": " + name + " " + describe(*measurement) +
                                 " can go beyond what a float holds");
        // Instruments follow entry order: command-line addresses, then the file's listen, then
        // each instrument entry's new addresses.
        plant.instruments.push_back({text, settings, entries.script_of(entry)});
    }
    return plant;
}

// Writes only keys the reader knows, one instrument per line, each with every setting spelled out.
std::string dump(const Plant& plant)
{
    // Numbers in their shortest form that reads back as the same value; a
    // set point JSON has no number for is written as the text it reads from.
    const auto set_point = [](float value) {
        const auto text = format_number(value);
        // measurement() accepts a non-finite set point only as a string, hence the quotes.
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
    // The first instrument gets no comma before it, each later one does.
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
        // fault and fault-rate are written apart; on reading, apply_to sets the mode and then the
        // rate.
        out += ", \"fault\": \"" + to_string(settings.fault) + "\", \"fault-rate\": " +
               format_number(settings.fault.rate);
        // An empty script is left out, and an entry without a script reads back with none.
        if (!script.empty())
            out += ", \"script\": " + steps_to_json(script).dump();
        out += "}";
    }
    out += "\n]}\n";
    return out;
}

}  // namespace marvok::sim
