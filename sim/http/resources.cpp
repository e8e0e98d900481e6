/*
 * Turns a request's query and body into work on the plant and turns the plant's errors into a
 * Refusal with an HTTP status, a message and the offending key. selected picks instruments by
 * ?filter=, and apply and load_plant change them. page_json builds one page of instruments by
 * picking, filtering by fault and recent polling, sorting and then slicing by offset and limit.
 * Each step that can fail throws before anything later in the request runs.
 */
#include "sim/http/resources.h"

#include "sim/config/plant_config.h"
#include "sim/http/views.h"
#include "sim/plant/measurement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace marvok::sim::http {

// The plant reports a miss as an empty result, which becomes a 404 with no key because the address
// is part of the path, not a query field.
std::size_t instrument_at(const Plant& plant, const std::string& address)
{
    const auto at = plant.find(address);
    if (!at)
        throw Refusal{bhttp::status::not_found, "no instrument at " + address, ""};
    return *at;
}

// There are three cases: a missing filter selects all unless `required`, an empty filter is
// refused, and a text the plant cannot read comes back as a 400 whose message starts with "filter:
// ".
std::vector<std::size_t> selected(const Plant& plant, const Target& target, bool required)
{
    const auto filter = target.query.find("filter");
    if (filter == target.query.end()) {
        if (required)
            throw Refusal{bhttp::status::bad_request,
                          "filter is required for a change of many (\"all\" or \"*\" for every instrument)",
                          "filter"};
        return plant.select("all");
    }
    // An empty filter is most likely a variable that was never set: it
    // must not mean every instrument.
    if (filter->second.empty())
        throw Refusal{bhttp::status::bad_request, "filter is empty (\"all\" or \"*\" for every instrument)", "filter"};
    try {
        return plant.select(filter->second);
    } catch (const std::invalid_argument& e) {
        throw Refusal{bhttp::status::bad_request, std::string("filter: ") + e.what(), "filter"};
    }
}

// The plant signals a bad setting with SettingError; its key becomes both the start of the message
// and the refusal's field, e.g. "fpm: reason" with field "fpm".
void apply(Plant& plant, std::span<const std::size_t> instruments, const SettingsPatch& patch)
{
    try {
        plant.apply(instruments, patch);
    } catch (const SettingError& e) {
        throw Refusal{bhttp::status::bad_request, e.key + ": " + e.reason, e.key};
    }
}

// Reading and applying are split so that every refusal happens during the read. The lambda lets
// the reader ask which addresses the running plant serves.
json load_plant(Plant& plant, const std::string& body)
{
    static const std::string source = "the body";
    PlantChange change;
    try {
        change = read_plant_change(body, source, [&plant](const std::string& address) {
            return plant.find(address).has_value();
        });
    } catch (const SettingError& e) {
        // A SettingError with no key is not tied to one field, so only its reason is sent.
        throw Refusal{bhttp::status::bad_request, e.key.empty() ? e.reason : e.key + ": " + e.reason, e.key};
    } catch (const PlantError& e) {
        std::string what = e.what();
        // The reader's messages are prefixed with the source name; stripping "the body: " (8 + 2 =
        // 10 characters) leaves text that reads well in an API answer.
        if (what.starts_with(source + ": "))
            what.erase(0, source.size() + 2);
        throw Refusal{bhttp::status::bad_request, what, ""};
    }
    // Everything was read and checked above: from here on nothing refuses.
    // Each instrument takes its settings and script under its own lock, at
    // once; every setting is given, so the result is the file's whatever the
    // instrument had.
    for (auto& [address, settings, script] : change.instruments) {
        // This is dereferenced unchecked: the reader was given plant.find as its test of an
        // address, so each listed address is taken to be found.
        const auto at = *plant.find(address);
        SettingsPatch patch;
        patch.fpm = settings.fpm.value;
        patch.fpm_wave = settings.fpm.wave;
        patch.fpm_noise = settings.fpm.noise;
        patch.f = settings.f.value;
        patch.f_wave = settings.f.wave;
        patch.f_noise = settings.f.noise;
        patch.fault = settings.fault;
        patch.fault_rate = settings.fault.rate;
        try {
            plant.replace(at, patch, std::move(script));
        } catch (const SettingError& e) {
            throw Refusal{bhttp::status::bad_request, e.key + ": " + e.reason, e.key};
        }
    }
    // `changed` counts the instruments replaced; `not_applied` is passed through from the reader
    // as it stands.
    return {{"changed", change.instruments.size()}, {"not_applied", change.not_applied}};
}

namespace {

// The orders of the list beside the plant's own: a column's largest or
// latest first for numbers, and for the fault and the client the faulted and
// the known first, then in their text's or address's order. The key is a
// number and a text, compared in that order; a value that is not a number
// goes last.
using SortKey = std::pair<double, std::string>;
// Keys are sorted ascending, so infinity puts a missing value after every real one.
constexpr double sorts_last = std::numeric_limits<double>::infinity();

// Negating turns ascending order into largest first, e.g. 3, 7 and NaN give keys -3, -7 and inf,
// so the order is 7, 3, NaN.
double largest_first(double value) { return std::isnan(value) ? sorts_last : -value; }

// A lookup table from the ?sort= name to its key function; the names listed in a refusal come from
// here in this order.
constexpr struct {
    const char* name;
    SortKey (*key)(const InstrumentView&);  // null: the plant's own order
} sort_orders[] = {
    {"plant", nullptr},
    {"activity", [](const InstrumentView& v) -> SortKey {
         // A later timestamp is larger, so negating it puts the most recent request first; an
         // instrument never requested goes last.
         return {v.counters.last_request ? -static_cast<double>(*v.counters.last_request) : sorts_last, ""};
     }},
    {"requests", [](const InstrumentView& v) -> SortKey { return {-static_cast<double>(v.counters.requests), ""}; }},
    {"faults", [](const InstrumentView& v) -> SortKey { return {-static_cast<double>(v.counters.faults), ""}; }},
    {"fpm", [](const InstrumentView& v) -> SortKey { return {largest_first(v.fpm_now), ""}; }},
    {"f", [](const InstrumentView& v) -> SortKey { return {largest_first(v.f_now), ""}; }},
    {"fault", [](const InstrumentView& v) -> SortKey {
         // A faulted instrument keys 0.0 and a fault-free one keys 1.0, so faulted ones come
         // first, grouped by the fault's text.
         return {v.settings.fault.mode == FaultMode::none ? 1.0 : 0.0, to_string(v.settings.fault)};
     }},
    {"client", [](const InstrumentView& v) -> SortKey {
         const auto& client = v.counters.last_client;  // 48 bits: exact in a double
         // Address and port pack into one ascending number, e.g. address 1 and port 80 give 65536
         // + 80 = 65616. This order is smallest first, unlike the counters.
         return {client ? static_cast<double>(std::uint64_t{client->address} << 16 | client->port) : sorts_last, ""};
     }},
};

// Reorders `chosen` in place; an unknown name is refused with the full list, e.g. "'plant',
// 'activity', …".
void sort_by(const Plant& plant, const std::string& order, std::vector<std::size_t>& chosen)
{
    const auto found = std::find_if(std::begin(sort_orders), std::end(sort_orders),
                                    [&](const auto& entry) { return order == entry.name; });
    if (found == std::end(sort_orders)) {
        std::string known;
        for (const auto& entry : sort_orders)
            known += (known.empty() ? "'" : ", '") + std::string(entry.name) + "'";
        throw Refusal{bhttp::status::bad_request, "sort: must be one of " + known, "sort"};
    }
    // "plant" keeps `chosen` as selected gives it, which is plant order.
    if (!found->key)
        return;
    // Each key is computed once per instrument, so the comparison sees one fixed value per
    // instrument for the whole sort.
    std::vector<std::pair<SortKey, std::size_t>> keyed;
    keyed.reserve(chosen.size());
    for (const auto i : chosen)
        keyed.emplace_back(found->key(plant.view(i)), i);
    // Stable, so instruments with equal keys keep their plant order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < keyed.size(); ++k)
        chosen[k] = keyed[k].second;
}

}  // namespace

json page_json(const Plant& plant, const Target& target)
{
    // A missing parameter yields the fallback. A value that does not parse, or is above `most`,
    // gives a 400 naming the key and the range.
    const auto number = [&](const char* key, std::size_t fallback, std::size_t most) {
        const auto it = target.query.find(key);
        if (it == target.query.end())
            return fallback;
        const auto value = parse_whole(it->second);
        if (!value || *value > most)
            throw Refusal{bhttp::status::bad_request,
                          std::string(key) + ": must be a whole number from 0 to " + std::to_string(most), key};
        return static_cast<std::size_t>(*value);
    };
    // Offset is capped at the largest 32-bit value, while limit is capped at max_page.
    const auto offset = number("offset", 0, std::numeric_limits<std::uint32_t>::max());
    const auto limit = number("limit", default_page, max_page);
    std::optional<bool> faulted;
    if (const auto it = target.query.find("faulted"); it != target.query.end()) {
        if (it->second != "true" && it->second != "false")
            throw Refusal{bhttp::status::bad_request, "faulted: must be 'true' or 'false'", "faulted"};
        faulted = it->second == "true";
    }
    std::optional<std::int64_t> polled_within;
    // This is an optional rather than a fallback, because zero would mean "polled this very
    // millisecond" and must not be the default.
    if (target.query.contains("polled_within"))
        polled_within = static_cast<std::int64_t>(number("polled_within", 0, max_polled_within));
    auto chosen = selected(plant, target, false);
    if (faulted || polled_within) {
        // On the simulator's clock, so that a page's own clock cannot skew it.
        const auto now = unix_ms();
        std::erase_if(chosen, [&](std::size_t i) {
            const auto view = plant.view(i);
            // "Faulted" means a fault mode is set or script steps are still waiting; an instrument
            // whose state differs from the requested one is dropped.
            if (faulted && (view.settings.fault.mode != FaultMode::none || view.script_left > 0) != *faulted)
                return true;
            const auto& last = view.counters.last_request;
            // An instrument never polled is dropped whenever polled_within is given. For example,
            // with now at 10000, a last request at 7000 and polled_within 2000, the gap is 3000 >
            // 2000, so it is dropped.
            return polled_within && (!last || now - *last > *polled_within);
        });
    }
    if (const auto sort = target.query.find("sort"); sort != target.query.end())
        sort_by(plant, sort->second, chosen);
    json items = json::array();
    // The page takes at most `limit` items from `offset`; an offset past the end gives an empty
    // page. For example, with 250 chosen, offset 200 and limit 100, the page holds 50 items.
    for (std::size_t k = offset; k < chosen.size() && k < offset + limit; ++k)
        items.push_back(instrument_json(plant.view(chosen[k])));
    // `total` counts what the filters left, before paging, so a client can tell how many pages
    // remain.
    return {{"total", chosen.size()}, {"offset", offset}, {"limit", limit}, {"items", std::move(items)}};
}

}  // namespace marvok::sim::http
