#include "sim/http/resources.h"

#include "sim/http/views.h"
#include "sim/plant/measurement.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace marvok::sim::http {

std::size_t instrument_at(const Plant& model, const std::string& address)
{
    const auto at = model.find(address);
    if (!at)
        throw Refusal{bhttp::status::not_found, "no instrument at " + address, ""};
    return *at;
}

std::vector<std::size_t> selected(const Plant& model, const Target& target, bool required)
{
    const auto filter = target.query.find("filter");
    if (filter == target.query.end()) {
        if (required)
            throw Refusal{bhttp::status::bad_request,
                          "filter is required for a change of many (\"all\" or \"*\" for every instrument)",
                          "filter"};
        return model.select("all");
    }
    // An empty filter is most likely a variable that was never set: it
    // must not mean every instrument.
    if (filter->second.empty())
        throw Refusal{bhttp::status::bad_request, "filter is empty (\"all\" or \"*\" for every instrument)", "filter"};
    try {
        return model.select(filter->second);
    } catch (const std::invalid_argument& e) {
        throw Refusal{bhttp::status::bad_request, std::string("filter: ") + e.what(), "filter"};
    }
}

void apply(Plant& model, std::span<const std::size_t> instruments, const SettingsPatch& patch)
{
    try {
        model.apply(instruments, patch);
    } catch (const SettingError& e) {
        throw Refusal{bhttp::status::bad_request, e.key + ": " + e.reason, e.key};
    }
}

json page_json(const Plant& model, const Target& target)
{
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
    const auto offset = number("offset", 0, std::numeric_limits<std::uint32_t>::max());
    const auto limit = number("limit", default_page, max_page);
    auto chosen = selected(model, target, false);
    if (const auto sort = target.query.find("sort"); sort != target.query.end()) {
        if (sort->second != "activity" && sort->second != "plant")
            throw Refusal{bhttp::status::bad_request, "sort: must be 'plant' or 'activity'", "sort"};
        if (sort->second == "activity") {
            std::vector<std::pair<std::int64_t, std::size_t>> latest;
            latest.reserve(chosen.size());
            for (const auto i : chosen)
                latest.emplace_back(model.view(i).counters.last_request.value_or(-1), i);
            std::stable_sort(latest.begin(), latest.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            for (std::size_t k = 0; k < latest.size(); ++k)
                chosen[k] = latest[k].second;
        }
    }
    json items = json::array();
    for (std::size_t k = offset; k < chosen.size() && k < offset + limit; ++k)
        items.push_back(instrument_json(model.view(chosen[k])));
    return {{"total", chosen.size()}, {"offset", offset}, {"limit", limit}, {"items", std::move(items)}};
}

}  // namespace marvok::sim::http
