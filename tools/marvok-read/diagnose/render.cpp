/*
 * Turns the diagnosis JSON into lines for a person: the library's result and cause, verdict and
 * next step, findings, then an indented evidence section with connect attempts, each exchange
 * piece by piece, any exception, the other byte orders and each probe. It reads most keys directly
 * and tests the optional ones (findings when empty, error, exception, decoded and the probe
 * figures) before printing them. Nothing here changes the document; the output is one string built
 * in order.
 */
#include "render.h"

#include "output.h"

#include <cctype>
#include <cstdio>

namespace marvok::read::diagnose {

namespace {

using nlohmann::json;

// dump prints the number as JSON text, so 12.5 becomes "12.5 ms" and 4000 becomes "4000 ms".
std::string ms(const json& value) { return value.dump() + " ms"; }

// A value as the tool prints values: the shortest text that reads back as
// the same float.
std::string value_text(const json& value)
{
    // A value that is not a number is taken as a string and printed as it stands.
    return value.is_number() ? format_value(value.get<double>()) : value.get<std::string>();
}

std::string upper(std::string text)
{
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string checks_text(const json& checks)
{
    std::string text;
    // Checks join with commas, each followed by ok or FAILED, as in "length-at-least ok,
    // length-exact FAILED".
    for (const json& c : checks)
        text += (text.empty() ? "" : ", ") + c["check"].get<std::string>() + (c["passed"].get<bool>() ? " ok" : " FAILED");
    // An empty list reads "none made" rather than leaving a gap after "checks:".
    return text.empty() ? "none made" : text;
}

void exchange_text(std::string& out, const json& e, const std::string& indent)
{
    out += indent + "request " + e["request"].get<std::string>() + " (wait " + ms(e["wait_ms"]) + ")\n";
    // Pieces of an earlier reply come before this reply's own and are marked dropped; every piece
    // line leads with its time after the request.
    for (const json& p : e["dropped"])
        out += indent + "  +" + ms(p["ms"]) + "  dropped, of an earlier reply: " + p["bytes"].get<std::string>() + "\n";
    for (const json& p : e["pieces"])
        out += indent + "  +" + ms(p["ms"]) + "  " + p["bytes"].get<std::string>() + "\n";
    // The closing line sums up the exchange, such as "complete at +12.3 ms, 13 of 13 bytes;
    // checks: ... -> ok".
    out += indent + "  " + e["ending"].get<std::string>() + " at +" + ms(e["ms"]) + ", " + e["received"].dump() +
           " of " + e["expected"].dump() + " bytes; checks: " + checks_text(e["checks"]) + " -> " +
           e["cause"].get<std::string>() + "\n";
}

}  // namespace

std::string render_text(const json& doc)
{
    const json& library = doc["library"];
    // A good read shows its value; any other shows its result word with what the library returned
    // in brackets.
    std::string out = "library: " + upper(doc["measurement"].get<std::string>()) + " " +
                      (library["result"] == "ok" ? value_text(library["value"])
                                                 : library["result"].get<std::string>() + " (" +
                                                       value_text(library["returned"]) + ")") +
                      " after " + ms(library["ms"]) + "\n";
    out += "cause: " + doc["cause"].get<std::string>() + "\n";
    out += doc["verdict"].get<std::string>() + "\n" + doc["next_step"].get<std::string>() + "\n";
    // The findings line is left out when there are none.
    if (!doc["findings"].empty()) {
        std::string list;
        for (const json& f : doc["findings"])
            list += (list.empty() ? "" : ", ") + f.get<std::string>();
        out += "findings: " + list + "\n";
    }
    out += "evidence:\n";
    for (const json& c : doc["connect"])
        out += "  connect: " + c["outcome"].get<std::string>() + " after " + ms(c["ms"]) +
               (c.contains("error") ? " (" + c["error"].get<std::string>() + ")" : "") + "\n";
    int n = 0;
    for (const json& e : doc["exchanges"]) {
        // Exchanges are numbered from 1 in the order the document lists them.
        out += "  exchange " + std::to_string(++n) + ":\n";
        exchange_text(out, e, "    ");
    }
    if (doc.contains("exception"))
    {
        char code[8];
        // Two uppercase hex digits, so code 4 prints as 04 and code 11 as 0B.
        std::snprintf(code, sizeof code, "%02X", doc["exception"]["code"].get<int>());
        out += "  exception " + std::string(code) + ": " + doc["exception"]["name"].get<std::string>() + "\n";
    }
    if (doc.contains("decoded")) {
        out += "  the registers in other orders:\n";
        for (const json& d : doc["decoded"])
            out += "    " + d["order"].get<std::string>() + ": " + value_text(d["value"]) +
                   (d["plausible"].get<bool>() ? "" : " (implausible)") + "\n";
    }
    for (const json& p : doc["probes"]) {
        out += "  probe " + p["probe"].get<std::string>() + " (" + p["label"].get<std::string>() + "): " +
               p["outcome"].get<std::string>();
        // Only these figures follow a probe's outcome, when present, each as its key and raw JSON
        // value, such as ", late_by_ms 1230.5".
        for (const char* key : {"reply_ms", "late_by_ms", "exception_code", "fastest_ms", "median_ms", "slowest_ms"})
            if (p.contains(key))
                out += ", " + std::string(key) + " " + p[key].dump();
        out += "\n";
    }
    return out;
}

}  // namespace marvok::read::diagnose
