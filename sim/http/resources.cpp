#include "sim/http/resources.h"

#include "sim/config/plant_config.h"
#include "sim/http/views.h"
#include "sim/plant/measurement.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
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

json load_plant(Plant& model, const std::string& body)
{
    static const std::string source = "the body";
    PlantChange change;
    try {
        change = read_plant_change(body, source, [&model](const std::string& address) {
            return model.find(address).has_value();
        });
    } catch (const SettingError& e) {
        throw Refusal{bhttp::status::bad_request, e.key.empty() ? e.reason : e.key + ": " + e.reason, e.key};
    } catch (const PlantError& e) {
        std::string what = e.what();
        if (what.starts_with(source + ": "))
            what.erase(0, source.size() + 2);
        throw Refusal{bhttp::status::bad_request, what, ""};
    }
    // Everything was read and checked above: from here on nothing refuses.
    // Each instrument changes by the same calls as the other routes use,
    // under its own lock; every setting is given, so the result is the
    // file's whatever the instrument had.
    for (auto& [address, settings, script] : change.instruments) {
        const auto at = *model.find(address);
        SettingsPatch patch;
        patch.fpm = settings.fpm.value;
        patch.fpm_wave = settings.fpm.wave;
        patch.fpm_noise = settings.fpm.noise;
        patch.f = settings.f.value;
        patch.f_wave = settings.f.wave;
        patch.f_noise = settings.f.noise;
        patch.fault = settings.fault;
        patch.fault_rate = settings.fault.rate;
        apply(model, std::span(&at, 1), patch);
        model.script(at, std::move(script));
    }
    return {{"changed", change.instruments.size()}, {"not_applied", change.not_applied}};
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
    std::optional<bool> faulted;
    if (const auto it = target.query.find("faulted"); it != target.query.end()) {
        if (it->second != "true" && it->second != "false")
            throw Refusal{bhttp::status::bad_request, "faulted: must be 'true' or 'false'", "faulted"};
        faulted = it->second == "true";
    }
    std::optional<std::int64_t> polled_within;
    if (target.query.contains("polled_within"))
        polled_within = static_cast<std::int64_t>(number("polled_within", 0, max_polled_within));
    auto chosen = selected(model, target, false);
    if (faulted || polled_within) {
        // On the simulator's clock, so that a page's own clock cannot skew it.
        const auto now = unix_ms();
        std::erase_if(chosen, [&](std::size_t i) {
            const auto view = model.view(i);
            if (faulted && (view.settings.fault.mode != FaultMode::none || view.script_left > 0) != *faulted)
                return true;
            const auto& last = view.counters.last_request;
            return polled_within && (!last || now - *last > *polled_within);
        });
    }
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
