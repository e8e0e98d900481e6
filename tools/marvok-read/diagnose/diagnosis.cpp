/*
 * Gathers the evidence about one instrument into a JSON document and picks a verdict. diagnose
 * first reads once through the library, then repeats the library's connect and exchange on its own
 * connection. It hands the records to explain_failure, and to examine_passing when the replay
 * passed; probe_second runs in either case. Each helper appends to the shared document's findings,
 * probes, connect and exchanges arrays. verdict_of reads them last and turns the cause word and
 * the first matching finding into two sentences.
 */
#include "diagnosis.h"

#include "exchange.h"
#include "marvok.h"
#include "output.h"
#include "probes.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace marvok::read::diagnose {

namespace {

using nlohmann::json;

// Milliseconds to one decimal: 12.345 becomes 123.45, rounds to 123, and gives 12.3.
double rounded(double ms) { return std::round(ms * 10) / 10; }

// A float as JSON: a number, or "nan", "inf", "-inf", which JSON has no number for.
json value_json(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    return value;
}

// Whole seconds plus a truncated tenth when there is a remainder: 21000 gives "21 s", 2250 gives
// "2.2 s".
std::string seconds(long ms) { return std::to_string(ms / 1000) + (ms % 1000 ? "." + std::to_string(ms % 1000 / 100) : "") + " s"; }

bool has(const json& list, const char* word)
{
    for (const json& item : list)
        if (item == word)
            return true;
    return false;
}

// Returns the first probe entry of that name, or null. The pointer points into doc and is only
// good until the probes array grows.
const json* find_probe(const json& doc, const char* name)
{
    for (const json& p : doc["probes"])
        if (p["probe"] == name)
            return &p;
    return nullptr;
}

struct Verdict {
    std::string cause, next;
};

// The sentences for a cause: what happened, and what to check next.
Verdict verdict_of(const json& doc, const Subject& s)
{
    const std::string cause = doc["cause"];
    const std::string& a = s.address;
    const json& returned = doc["library"]["returned"];
    // A return stored as the text "nan", "inf" or "-inf" is not a number here and is shown as NaN.
    const double value = returned.is_number() ? returned.get<double>() : std::nan("");
    // With first_register 4 this reads "input registers 4 and 5 of unit 1".
    const std::string registers = "input registers " + std::to_string(s.first_register) + " and " +
                                  std::to_string(s.first_register + 1) + " of unit 1";
    if (cause == "ok") {
        std::string text = "The library reads " + std::string(s.label) + " " + format_value(value) + ".";
        std::string next = "Nothing to mend: the instrument answers as the library requires.";
        // Only the first finding in this order adds a sentence: word-order, previous-reply,
        // retry-needed, slow-replies, then one-connection. The last of these changes only the next
        // step.
        if (has(doc["findings"], "word-order")) {
            text += " But the value is implausible, and the registers read in another order give a plausible one: "
                    "the instrument may send its words or bytes in another order than the library expects.";
            next = "Compare \"decoded\" with the instrument's display; the library's order is low word first.";
        } else if (has(doc["findings"], "previous-reply")) {
            text += " But the instrument answers late: its reply to the first request came " +
                    doc["late_by_ms"].dump() +
                    " ms after the library's 4 s wait, and the library took it for the reply to its retry.";
            next = "The instrument or the network is too slow: lighten its load (other hosts polling it), or its path.";
        } else if (has(doc["findings"], "retry-needed")) {
            text += " Its first exchange failed (" + doc["exchanges"][0]["cause"].get<std::string>() +
                    ") and the library's one retry passed.";
            next = "It fails now and then: watch it with marvok-read " + a + " --count 100 --summary.";
        } else if (has(doc["findings"], "slow-replies")) {
            // Relies on examine_passing having recorded the reply-times probe before it adds
            // slow-replies.
            const json* times = find_probe(doc, "reply-times");
            text += " But its replies are slow: up to " + (*times)["slowest_ms"].dump() +
                    " ms, of the 4 s the library waits.";
            next = "A little more load and its replies come too late: lighten its load, or the polling of other hosts.";
        } else if (has(doc["findings"], "one-connection")) {
            next = "It takes one connection at a time: while another host holds it, this library gets no connection.";
        }
        return {text, next};
    }
    if (cause == "connect-refused")
        return {"Nothing listens on port 502 of " + a + ": the connection was refused at once.",
                "Check that the instrument's Modbus/TCP server is on, and that " + a + " is its address."};
    if (cause == "connect-no-answer")
        return {a + " did not answer a connection within " + seconds(s.connect_limit_ms) +
                    ": the instrument is off, the address is wrong, or a firewall drops the connection.",
                "Check its power, cable and address (ping " + a + "), and any firewall on the way to port 502."};
    if (cause == "connect-no-route")
        return {"This computer has no route to " + a + ".",
                "Check the address, and this computer's subnet and gateway."};
    if (cause == "connect-failed")
        return {"The connection to " + a + " failed: " + doc["connect"][0].value("error", std::string("?")) + ".",
                "Check the address."};
    if (cause == "closed-at-once")
        return {a + " accepts a connection and closes it at once, before any request.",
                "It may take one or two connections only: another host (a SCADA, a logger) may hold them; stop it "
                "and try again."};
    if (cause == "closed")
        return {a + " closes the connection instead of answering the read of " + registers + ".",
                "Check its Modbus settings: the unit identifier, and the hosts it accepts."};
    if (cause == "reset")
        return {a + " resets the connection instead of answering the read of " + registers + ".",
                "Check its Modbus settings: the unit identifier, and the hosts it accepts."};
    if (cause == "exception") {
        const json& e = doc["exception"];
        const int code = e["code"];
        char hex_code[8];
        // Two uppercase hex digits: code 2 prints as 02, code 11 as 0B.
        std::snprintf(hex_code, sizeof hex_code, "%02X", code);
        std::string text = a + " answers with exception " + hex_code + " (" + e["name"].get<std::string>() +
                           "): " + e["meaning"].get<std::string>() + ".";
        std::string next = "Check the instrument's register map: the library reads " + registers + " with function 4.";
        // Later assignments win. A reply to a neighbouring probe overrides the advice chosen by
        // code, and unit 255 overrides unit 0.
        if (code == 0x04 || code == 0x08)
            next = "Look at the instrument itself (its display, its log); the request is as it should be.";
        else if (code == 0x05 || code == 0x06)
            next = "Poll it less often, or stop the other hosts that poll it.";
        else if (code == 0x0A || code == 0x0B)
            next = "Check the gateway: its routing to unit 1, the serial line, and the unit identifier of the "
                   "device behind it.";
        if (const json* p = find_probe(doc, "function-3"); p && (*p)["outcome"] == "reply")
            next = "The same registers read with function 3 answer: the instrument keeps its values in holding "
                   "registers, which this library does not read.";
        for (const char* unit : {"unit-0", "unit-255"})
            if (const json* p = find_probe(doc, unit); p && (*p)["outcome"] == "reply")
                next = std::string("Unit ") + (unit[5] == '0' ? "0" : "255") +
                       " answers where unit 1 does not: set the instrument (or its gateway) to unit 1.";
        return {text, next};
    }
    if (cause == "late")
        return {a + " answers, but " + doc["late_by_ms"].dump() + " ms after the 4 s the library waits.",
                "The instrument or the network is too slow: lighten its load (other hosts polling it), or its path."};
    if (cause == "no-reply")
        return {a + " accepts the connection but does not answer the read of " + registers + ", not within 4 s and "
                    "not within 12 s.",
                "Check its unit identifier and its Modbus server; behind a gateway, check the device behind it."};
    if (cause == "reply-incomplete")
        return {"The reply began but its rest did not come within the 4 s wait.",
                "The network path or the instrument's stack stalls: check the path (a radio link, a gateway)."};
    if (cause == "short-reply")
        return {"The reply is shorter than the " + doc["exchanges"][0]["expected"].dump() +
                    " bytes the library requires, and its header says nothing more is due.",
                "The instrument does not answer as a Modbus/TCP server of two registers: check its model and "
                "its register map."};
    if (cause == "long-reply")
        return {"The reply is longer than the " + doc["exchanges"][0]["expected"].dump() +
                    " bytes the library accepts.",
                "The instrument sends more than two registers' worth: check its model and its register map."};
    if (cause == "intermittent")
        return {"The library's read failed, but the same exchange repeated passed: the instrument fails now and then.",
                "Watch it with marvok-read " + a + " --count 100 --summary to see how often."};
    // Any other cause word, such as send-failed or receive-failed from an exchange, gets a generic
    // verdict.
    return {"The exchange failed: " + cause + ".", "Check the connection to the instrument."};
}

// Findings form a set: each word is added once, in the order first found.
void add_finding(json& doc, const char* finding)
{
    if (!has(doc["findings"], finding))
        doc["findings"].push_back(finding);
}

using Note = std::function<void(const std::string&)>;

// Appends the probe's result to doc["probes"] and returns a copy, so callers can still read it
// after the array grows.
json probe(json& doc, const Note& note, const std::string& what, json result)
{
    note("probe: " + what);
    doc["probes"].push_back(std::move(result));
    return doc["probes"].back();
}

json library_result(const std::function<double()>& library_read)
{
    const std::uint64_t start = probe_net::now_us();
    const double value = library_read();
    // Times the one library call. value is set only for an ok result, so a failure code is never
    // shown as a reading.
    json library = {{"ms", rounded(static_cast<double>(probe_net::now_us() - start) / 1000.0)},
                    {"returned", value_json(value)}};
    library["result"] = value == MARVOK_RESULT_NO_CONNECTION ? "no connection"
                        : value == MARVOK_RESULT_NO_REPLY    ? "no reply"
                                                             : "ok";
    library["value"] = library["result"] == "ok" ? value_json(value) : json(nullptr);
    return library;
}

// The library's connect: a second attempt after a first that failed,
// unless the first waited out its limit (the second would wait as long).
std::unique_ptr<Connection> connect_as_library(json& doc, const Subject& s)
{
    // Each attempt is logged in doc["connect"], and the cause is later taken from the first one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint64_t at = probe_net::now_us();
        const probe_net::Connected c = probe_net::connect(s.address, 502, s.connect_limit_ms);
        json entry = {{"outcome", connect_outcome_text(c.outcome)},
                      {"ms", rounded(static_cast<double>(probe_net::now_us() - at) / 1000.0)}};
        if (!c.error.empty())
            entry["error"] = c.error;
        doc["connect"].push_back(entry);
        if (c.outcome == probe_net::ConnectOutcome::connected)
            return std::make_unique<Connection>(c.socket);
        if (c.outcome == probe_net::ConnectOutcome::no_answer)
            break;
    }
    return nullptr;
}

// The probes that tell what the first failed exchange's cause means: a
// late reply, a connection closed unasked, an exception's neighbours.
std::string explain_failure(json& doc, const Subject& s, const Note& note, const std::vector<ExchangeRecord>& records,
                            std::string cause)
{
    // records holds one exchange, or two when the first failed. A second that also failed leaves
    // cause as the first's.
    const ExchangeRecord& first = records[0];
    const bool replay_passed = records.back().passed;
    if (first.ending == Ending::timed_out) {
        const json late = probe(doc, note, "late reply", probe_late_reply(s.address, s.first_register, s.connect_limit_ms));
        // Only a reply that came after the library's wait has a positive late_by_ms; that delay is
        // kept for the verdict.
        if (late.contains("late_by_ms") && late["outcome"] == "reply" && late["late_by_ms"].get<double>() > 0) {
            doc["late_by_ms"] = late["late_by_ms"];
            // Nothing received and no passing retry means the reply was merely late. When the
            // retry on the same connection passed, it may have been handed the first request's
            // late reply.
            if (!replay_passed && first.received == 0)
                cause = "late";
            else if (replay_passed && records.size() == 2)
                add_finding(doc, "previous-reply");
        }
    }
    // A connection closed before the request came reads as a reset
    // when the request reaches the closed socket.
    if (cause == "closed" || (cause == "reset" && first.received == 0)) {
        // A connection left idle, with no request, shows whether the instrument closes connections
        // on its own.
        const json idle = probe(doc, note, "idle connection", probe_idle_connection(s.address, s.connect_limit_ms));
        if (idle["outcome"] == "closed" || idle["outcome"] == "reset")
            cause = "closed-at-once";
    }
    // An exception reply is probed from three sides: the same registers by function 3, and unit
    // identifiers 0 and 255.
    if (first.exception_code) {
        const ExceptionName e = exception_name(*first.exception_code);
        doc["exception"] = {{"code", *first.exception_code}, {"name", e.name}, {"meaning", e.meaning}};
        probe(doc, note, "function 3", probe_function_3(s.address, s.first_register, s.connect_limit_ms));
        probe(doc, note, "unit 0", probe_unit(s.address, 0, s.first_register, s.connect_limit_ms));
        probe(doc, note, "unit 255", probe_unit(s.address, 255, s.first_register, s.connect_limit_ms));
    }
    return cause;
}

// What a passing reply shows besides its value: the reply time over a few
// reads, the value in other orders, a length field that disagrees.
void examine_passing(json& doc, const Subject& s, const Note& note, const ExchangeRecord& passing)
{
    const json times = probe(doc, note, "reply times", probe_reply_times(s.address, s.first_register, s.connect_limit_ms));
    // Half the wait used up: a little more load and replies come too late.
    if (times.contains("slowest_ms") && times["slowest_ms"].get<double>() > read_wait_ms / 2.0)
        add_finding(doc, "slow-replies");
    json decoded = json::array();
    // Register data starts at byte 9, after the 7-byte Modbus/TCP header, the function code and
    // the byte count.
    const auto orders = decode_orders(passing.reply.data() + 9);
    bool other_plausible = false;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const Decoded& d = orders[i];
        decoded.push_back({{"order", d.order}, {"value", value_json(d.value)}, {"plausible", d.plausible}});
        // orders[0] is the order the library decodes in, so only the others count toward
        // other_plausible.
        other_plausible = other_plausible || (i > 0 && d.plausible);
    }
    doc["decoded"] = decoded;
    if (!orders[0].plausible && other_plausible)
        add_finding(doc, "word-order");
    // Bytes 4 and 5 count what follows them, so a frame's full size is that field plus 6: a field
    // of 7 means 13 bytes. A mismatch, or bytes still due, gives the length-field finding.
    if (passing.left_due > 0 || (passing.reply[4] << 8 | passing.reply[5]) + 6 != passing.received)
        add_finding(doc, "length-field");
    probe(doc, note, "other measurement",
          probe_other_measurement(s.address, s.first_register == 0 ? 4 : 0, s.connect_limit_ms));
}

// A second connection turned away, or left unanswered by an instrument
// whose replies on one connection are prompt: it takes one at a time.
void probe_second(json& doc, const Subject& s, const Note& note, bool passing)
{
    const json second = probe(doc, note, "second connection",
                              probe_second_connection(s.address, s.first_register, s.connect_limit_ms));
    const std::string outcome = second["outcome"];
    const json* times = find_probe(doc, "reply-times");
    // A second connection left unanswered counts only when single replies are prompt, because from
    // an already slow instrument the silence may be slowness.
    const bool prompt = times && (*times)["outcome"] == "reply" && !has(doc["findings"], "slow-replies");
    // The finding needs a passing exchange; a second connection that ends any other way than
    // no-reply is enough on its own.
    if (passing && outcome != "reply" && (outcome != "no-reply" || prompt))
        add_finding(doc, "one-connection");
}

}  // namespace

json diagnose(const Subject& s, const std::function<double()>& library_read, const Note& note)
{
    // The arrays start empty, so every helper can push onto them and has() can scan them without
    // checks.
    json doc = {{"address", s.address},
                {"measurement", s.column},
                {"registers", {s.first_register, s.first_register + 1}},
                {"connect_limit_ms", s.connect_limit_ms},
                {"findings", json::array()},
                {"connect", json::array()},
                {"exchanges", json::array()},
                {"probes", json::array()}};

    note("reading " + std::string(s.label) + " through the library");
    // The library read comes first, before this code opens any connection of its own.
    doc["library"] = library_result(library_read);
    const bool library_ok = doc["library"]["result"] == "ok";

    note("connecting to " + s.address + " port 502");
    std::unique_ptr<Connection> connection = connect_as_library(doc, s);
    if (!connection) {
        // The cause is "connect-" plus the first attempt's outcome text; no exchange or probe runs
        // without a connection.
        doc["cause"] = "connect-" + doc["connect"][0]["outcome"].get<std::string>();
    } else {
        note("repeating the library's exchange");
        std::vector<ExchangeRecord> records;
        records.push_back(connection->read(measurement_unit, read_input_registers, s.first_register, 2));
        // One retry on the same connection, made only after a failed first exchange.
        if (!records[0].passed)
            records.push_back(connection->read(measurement_unit, read_input_registers, s.first_register, 2));
        // Closed before the probes, which are given the address rather than this connection.
        connection.reset();
        for (const ExchangeRecord& r : records) {
            doc["exchanges"].push_back(exchange_json(r));
            // A reply that came in more than one receive is noted as pieces.
            if (r.pieces.size() > 1)
                add_finding(doc, "pieces");
        }
        const bool replay_passed = records.back().passed;
        // The intermittent finding means the library passed but this replay failed; the
        // intermittent cause, below, is the reverse.
        if (!replay_passed && library_ok)
            add_finding(doc, "intermittent");
        if (replay_passed && records.size() == 2)
            add_finding(doc, "retry-needed");

        // A passing replay takes its cause from the library's result. A failing one takes it from
        // the first exchange, which explain_failure may refine.
        const std::string cause = explain_failure(
            doc, s, note, records,
            replay_passed ? (library_ok ? "ok" : "intermittent") : records[0].cause());
        if (replay_passed)
            examine_passing(doc, s, note, records.back());
        probe_second(doc, s, note, replay_passed);
        doc["cause"] = cause;
    }
    // The verdict is drawn last, once all findings and probes are in doc.
    const Verdict v = verdict_of(doc, s);
    doc["verdict"] = v.cause;
    doc["next_step"] = v.next;
    return doc;
}

}  // namespace marvok::read::diagnose
