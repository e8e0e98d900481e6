#include "sim/config/json_reader.h"

#include "sim/plant/measurement.h"

#include <set>
#include <vector>

namespace marvok::sim {

using nlohmann::json;

namespace {

// A key as an error shows it: an attacker's megabyte-long key is not echoed.
std::string shortened(std::string_view key)
{
    constexpr std::size_t most = 64;
    return key.size() <= most ? std::string(key) : std::string(key.substr(0, most)) + "...";
}

// Follows the parse to know where each value is, and refuses what the
// document itself would hide.
class Watch : public nlohmann::json_sax<json> {
public:
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& key) override
    {
        auto& level = levels_.back();
        if (!level.keys.insert(key).second)
            fail(where(levels_.size() - 1), "key " + in_quotes(shortened(key)) + " is given twice in one object", key);
        level.key = key;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override
    {
        // A number beyond a double is the lexer's doing, not a syntax error:
        // name the key it was given for.
        if (dynamic_cast<const json::out_of_range*>(&e))
            fail(where(levels_.size()), "number " + shortened(token) + " is beyond what a double holds", innermost());
        throw JsonError("", e.what(), "", position);
    }

private:
    struct Level {
        bool object;
        std::string key;
        std::size_t index = 0;  // of the next value in a list
        std::set<std::string> keys;
    };

    bool open(bool object)
    {
        if (levels_.size() >= max_json_depth)
            // About the whole document, not one key: where it went too deep
            // is told, not blamed.
            throw JsonError("", "nested deeper than " + std::to_string(max_json_depth) + " levels, at " +
                                    where(levels_.size()), "", std::nullopt);
        levels_.push_back({object, {}, 0, {}});
        return true;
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
            path = level.object ? json_child(path, level.key) : path + "[" + std::to_string(level.index) + "]";
        }
        return path;
    }
    // The key the value now read was given for.
    std::string innermost() const
    {
        return !levels_.empty() && levels_.back().object ? levels_.back().key : std::string();
    }
    [[noreturn]] static void fail(const std::string& where, const std::string& what, const std::string& key)
    {
        throw JsonError(where, what, shortened(key), std::nullopt);
    }

    std::vector<Level> levels_;
};

}  // namespace

std::string json_child(const std::string& where, std::string_view key)
{
    return where.empty() ? shortened(key) : where + "." + shortened(key);
}

json read_json(std::string_view text)
{
    // The document is read only after the watch has passed it, and then
    // without a callback: a callback makes the parser rescan the enclosing
    // list after every object, quadratic in the entries.
    Watch watch;
    json::sax_parse(text, &watch);
    return json::parse(text);
}

}  // namespace marvok::sim
