#include "plant_file.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace marvok::read::diagnose {

namespace {

using nlohmann::json;
// Written in the order a reader looks for: the address first, a step's
// name before its figures.
using ordered = nlohmann::ordered_json;

long whole_ms(const json& ms) { return std::lround(ms.get<double>()); }

std::string all_bytes(const json& pieces)
{
    std::string text;
    for (const json& p : pieces) {
        if (!text.empty())
            text += ' ';
        text += p["bytes"].get<std::string>();
    }
    return text;
}

// The step that repeats what the instrument did with one exchange's request.
ordered step_of(const json& e, const json& doc)
{
    const std::string cause = e["cause"];
    const json& pieces = e["pieces"];
    if (cause == "ok") {
        const long first = whole_ms(pieces.front()["ms"]);
        if (pieces.size() > 1)
            return {{"step", "split"}, {"ms", std::max(1L, whole_ms(pieces.back()["ms"]) - first)}};
        // A reply slower than a tenth of the wait is kept as slow as it was.
        if (first >= 400)
            return {{"step", "late"}, {"ms", first}};
        return {{"step", "serve"}};
    }
    if (cause == "exception" && e.value("exception_code", 0) == 4 && e["received"] == 9)
        return {{"step", "exception"}};
    if (cause == "no-reply")
        return doc.contains("late_by_ms")
                   ? ordered{{"step", "late"}, {"ms", std::lround(4000 + doc["late_by_ms"].get<double>())}}
                   : ordered{{"step", "silent"}};
    if (cause == "closed")
        return {{"step", "close"}};
    if (cause == "reset" || cause == "receive-failed" || cause == "send-failed")
        return {{"step", "reset"}};
    return {{"step", "raw"}, {"bytes", all_bytes(pieces)}};
}

// The fault setting that goes on doing what `step` did.
std::string fault_of(const ordered& step)
{
    const std::string kind = step["step"];
    if (kind == "silent" || kind == "close" || kind == "reset" || kind == "exception")
        return kind;
    if (kind == "late" || kind == "split")
        return kind + ":" + step["ms"].dump();
    return "none";
}

}  // namespace

PlantFile plant_of(const json& doc)
{
    if (doc["exchanges"].empty())
        return {std::nullopt, doc["address"].get<std::string>() +
                                  " never accepted a connection, which no simulated instrument can repeat: a plant "
                                  "that leaves the address out gives the same result"};
    ordered instrument = {{"listen", doc["address"]}};
    const std::string measured = doc["measurement"];
    if (doc["library"]["result"] == "ok")
        instrument[measured] = doc["library"]["value"];
    for (const json& p : doc["probes"])
        if (p["probe"] == "other-measurement" && p["outcome"] == "reply" && p.contains("exchange")) {
            // The value as the library would assemble it: low word first.
            const std::string bytes = all_bytes(p["exchange"]["pieces"]);
            // Bytes 9 to 12 of the reply, as hex pairs "hh " three characters apart.
            const auto byte = [&](int i) { return std::stoi(bytes.substr(static_cast<std::size_t>(3 * i), 2), nullptr, 16); };
            const std::uint32_t bits = std::uint32_t(byte(11)) << 24 | std::uint32_t(byte(12)) << 16 |
                                       std::uint32_t(byte(9)) << 8 | std::uint32_t(byte(10));
            float value;
            static_assert(sizeof value == sizeof bits);
            std::memcpy(&value, &bits, sizeof value);
            const char* other = measured == "fpm" ? "f" : "fpm";
            if (std::isnan(value))
                instrument[other] = "nan";
            else if (std::isinf(value))
                instrument[other] = value > 0 ? "inf" : "-inf";
            else
                instrument[other] = value;
        }
    ordered script = ordered::array();
    const json& exchanges = doc["exchanges"];
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        // The retry's quick reply was the first request's late one: the
        // instrument was as late with the retry.
        const bool previous = i == 1 && doc["findings"].dump().find("previous-reply") != std::string::npos;
        script.push_back(previous ? script[0] : step_of(exchanges[i], doc));
    }
    instrument["fault"] = fault_of(script.back());
    if (!(script.size() == 1 && script[0]["step"] == "serve"))
        instrument["script"] = script;
    return {ordered{{"port", 502}, {"instruments", ordered::array({instrument})}}, ""};
}

}  // namespace marvok::read::diagnose
