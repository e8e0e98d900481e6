#include "sim/http/server.h"

#include "sim/config/plant_config.h"
#include "sim/plant/model.h"
#include "sim/system/socket_flags.h"
#include "sim/web/assets.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "sim/system/sync.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

namespace marvok::sim::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::ip::tcp;
using nlohmann::json;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

namespace {

constexpr std::size_t max_script_steps = 10000;
constexpr std::size_t max_page = 1000, default_page = 100;

// An answer that refuses the request: a status and the JSON error.
struct Refusal {
    bhttp::status status;
    std::string error;
    std::string key;
};

std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<net::ip::address> address_of(std::string_view text)
{
    boost::system::error_code ec;
    auto address = net::ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return address;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding; nothing for a broken escape.
std::optional<std::string> decoded(std::string_view text, bool plus_is_space)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (plus_is_space && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Target {
    std::string path;
    std::map<std::string, std::string> query;
};

std::optional<Target> parse_target(std::string_view target)
{
    Target parsed;
    const auto mark = target.find('?');
    const auto path = decoded(target.substr(0, mark), false);
    if (!path)
        return std::nullopt;
    parsed.path = *path;
    if (mark == std::string_view::npos)
        return parsed;
    auto rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty())
            continue;
        const auto equals = pair.find('=');
        const auto key = decoded(pair.substr(0, equals), true);
        const auto value =
            decoded(equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1), true);
        if (!key || !value)
            return std::nullopt;
        parsed.query.emplace(*key, *value);
    }
    return parsed;
}

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guessed token was right.
bool same_secret(std::string_view a, std::string_view b)
{
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i % (b.empty() ? 1 : b.size())]);
    return difference == 0 && !b.empty();
}

// A number as the plant file writes it: a float set point shown by its
// shortest text, not by its widened double's digits.
json float_json(float value)
{
    if (!std::isfinite(value))
        return format_number(value);
    return std::stod(format_number(value));
}

json settings_json(const Settings& settings)
{
    return {
        {"fpm", float_json(settings.fpm.value)},
        {"fpm-wave", to_string(settings.fpm.wave)},
        {"fpm-noise", to_string(settings.fpm.noise)},
        {"f", float_json(settings.f.value)},
        {"f-wave", to_string(settings.f.wave)},
        {"f-noise", to_string(settings.f.noise)},
        {"fault", to_string(settings.fault)},
        {"fault-rate", settings.fault.rate},
    };
}

json double_json(double value)
{
    if (!std::isfinite(value))
        return format_number(value);
    return value;
}

json instrument_json(const InstrumentView& view)
{
    return {
        {"address", view.address},
        {"settings", settings_json(view.settings)},
        {"now", {{"fpm", double_json(view.fpm_now)}, {"f", double_json(view.f_now)}}},
        {"counters",
         {{"requests", view.counters.requests},
          {"faults", view.counters.faults},
          {"connections_open", view.counters.connections_open},
          {"last_request", view.counters.last_request ? json(*view.counters.last_request) : json(nullptr)}}},
        {"script_left", view.script_left},
    };
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
}

// Written by hand rather than through a JSON object: subscribers may take
// hundreds of thousands of events a second, and this is most of the API's
// work then. Addresses and applied texts need no escaping.
void append_event(std::string& out, const Model& model, const PlantEvent& event)
{
    const auto number = [&out](std::int64_t value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    };
    const bool request = event.kind == PlantEvent::Kind::request;
    out += request ? "event: request\ndata: {\"t\":" : "event: connection\ndata: {\"t\":";
    number(event.t);
    out += ",\"instrument\":\"";
    out += model.address(event.instrument);
    out += "\",\"connection\":";
    number(event.connection);
    if (!request) {
        out += event.kind == PlantEvent::Kind::connection_open ? ",\"state\":\"open\"}\n\n" : ",\"state\":\"closed\"}\n\n";
        return;
    }
    out += ",\"function\":";
    number(event.function);
    out += ",\"address\":";
    number(event.address);
    out += ",\"count\":";
    number(event.count);
    out += ",\"applied\":\"";
    if (event.applied.source == Applied::Source::serve)
        out += "serve";  // nearly every event: no string made for it
    else
        out += to_string(event.applied);
    out += "\",\"reply\":";
    if (event.replied) {
        out += '"';
        append_hex(out, {event.reply.data(), event.reply_size});
        out += '"';
    } else {
        out += "null";
    }
    out += "}\n\n";
}

// The text of recent events, made once and shared by all subscribers: they
// take the same events within one tick of each other, so the first to reach
// an event formats it and the others copy its text. Used on the API's thread
// only. Slots keep their strings' storage, so once warm it allocates nothing.
class EventTexts {
public:
    explicit EventTexts(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

    void append(std::string& out, const Model& model, const PlantEvent& event)
    {
        auto& slot = slots_[event.sequence % slots_.size()];
        if (slot.sequence != event.sequence || !slot.filled) {
            slot.text.clear();
            append_event(slot.text, model, event);
            slot.sequence = event.sequence;
            slot.filled = true;
        }
        out += slot.text;
    }

private:
    struct Slot {
        std::uint64_t sequence = 0;
        bool filled = false;
        std::string text;
    };
    std::vector<Slot> slots_;
};

// A JSON document from a body, keeping nlohmann's reason for a bad one.
json parse_body(const std::string& body)
{
    try {
        return json::parse(body);
    } catch (const json::parse_error& e) {
        std::string what = e.what();
        if (const auto at = what.find("] "); at != std::string::npos)
            what.erase(0, at + 2);
        throw Refusal{bhttp::status::bad_request, "malformed JSON: " + what, ""};
    }
}

// "serve, silent, ..., raw".
std::string known_steps()
{
    std::string text;
    for (const auto& [kind, name] : step_names)
        text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}

std::vector<Step> parse_script(const json& document)
{
    if (!document.is_array())
        throw Refusal{bhttp::status::bad_request, "the script must be a JSON array of steps", ""};
    if (document.size() > max_script_steps)
        throw Refusal{bhttp::status::bad_request,
                      "a script has at most " + std::to_string(max_script_steps) + " steps", ""};
    std::vector<Step> steps;
    for (std::size_t i = 0; i < document.size(); ++i) {
        const auto& item = document[i];
        const auto where = "[" + std::to_string(i) + "]";
        const auto refuse = [&](const std::string& key, const std::string& why) {
            return Refusal{bhttp::status::bad_request, where + "." + key + ": " + why, key};
        };
        if (!item.is_object() || !item.contains("step") || !item["step"].is_string())
            throw Refusal{bhttp::status::bad_request, where + ": a step is an object with \"step\" naming it", "step"};
        Step step;
        const auto name = item["step"].get<std::string>();
        const auto kind = step_named(name);
        if (!kind)
            throw refuse("step", "unknown step '" + name + "' (known: " + known_steps() + ")");
        step.kind = *kind;
        for (const auto& [key, value] : item.items()) {
            if (key == "step")
                continue;
            if (key == "ms" && is_timed(step.kind)) {
                if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max_delay_ms)
                    throw refuse("ms", "must be a whole number of milliseconds from 0 to " +
                                           std::to_string(max_delay_ms));
                step.ms = static_cast<int>(value.get<std::uint64_t>());
            } else if (key == "bytes" && step.kind == Step::Kind::raw) {
                if (!value.is_string())
                    throw refuse("bytes", "must be a string of hex pairs, as \"00 01 ff\"");
                const auto text = value.get<std::string>();
                std::vector<std::uint8_t> bytes;
                for (std::size_t at = 0; at < text.size();) {
                    if (text[at] == ' ') {
                        ++at;
                        continue;
                    }
                    const int high = hex_digit(text[at]), low = at + 1 < text.size() ? hex_digit(text[at + 1]) : -1;
                    if (high < 0 || low < 0)
                        throw refuse("bytes", "must be hex pairs separated by spaces, as \"00 01 ff\"");
                    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
                    at += 2;
                }
                if (bytes.size() > protocol::max_frame_size)
                    throw refuse("bytes", "at most " + std::to_string(protocol::max_frame_size) + " bytes");
                step.bytes = std::move(bytes);
            } else {
                throw refuse(key, "not a key of a '" + name + "' step");
            }
        }
        if (step.kind == Step::Kind::late && !item.contains("ms"))
            throw refuse("ms", "a late step needs ms, the delay");
        steps.push_back(std::move(step));
    }
    return steps;
}

// The holding registers a PUT gives: all 100, or {"first":N,"values":[...]}.
std::pair<std::size_t, std::vector<std::uint16_t>> parse_holding(const json& document)
{
    const auto values_of = [](const json& list, const std::string& key) {
        std::vector<std::uint16_t> values;
        for (const auto& value : list) {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535)
                throw Refusal{bhttp::status::bad_request,
                              key + ": each value must be a whole number from 0 to 65535, not " + value.dump(), key};
            values.push_back(static_cast<std::uint16_t>(value.get<std::uint64_t>()));
        }
        return values;
    };
    if (document.is_array()) {
        if (document.size() != protocol::holding_register_count)
            throw Refusal{bhttp::status::bad_request,
                          "a list of registers must have all 100, not " + std::to_string(document.size()), ""};
        return {0, values_of(document, "registers")};
    }
    if (!document.is_object())
        throw Refusal{bhttp::status::bad_request, "the body must be a list of 100 registers or {\"first\",\"values\"}",
                      ""};
    for (const auto& [key, value] : document.items())
        if (key != "first" && key != "values")
            throw Refusal{bhttp::status::bad_request, key + ": unknown key (known: first, values)", key};
    if (!document.contains("first") || !document["first"].is_number_unsigned() ||
        document["first"].get<std::uint64_t>() >= protocol::holding_register_count)
        throw Refusal{bhttp::status::bad_request, "first: must be a register number from 0 to 99", "first"};
    if (!document.contains("values") || !document["values"].is_array() || document["values"].empty())
        throw Refusal{bhttp::status::bad_request, "values: must be a list of at least one value", "values"};
    const auto first = static_cast<std::size_t>(document["first"].get<std::uint64_t>());
    auto values = values_of(document["values"], "values");
    if (values.size() > protocol::holding_register_count - first)
        throw Refusal{bhttp::status::bad_request,
                      "values: " + std::to_string(values.size()) + " values from register " + std::to_string(first) +
                          " run past register 99",
                      "values"};
    return {first, std::move(values)};
}

json holding_json(const std::array<std::uint16_t, protocol::holding_register_count>& registers)
{
    return {{"registers", registers}};
}

}  // namespace

bool is_loopback(std::string_view address)
{
    const auto parsed = address_of(address);
    return parsed && parsed->is_loopback();
}

std::string random_token()
{
    std::random_device device;
    std::string token;
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        auto word = device();
        for (int j = 0; j < 8; ++j, word >>= 4)
            token += digits[word & 15];
    }
    return token;
}

class Server::Impl {
public:
    Impl(Model& model, std::function<ConnectionTotals()> connections, PlantInfo plant, Options options)
        : model_(model), connections_of_(std::move(connections)), plant_(plant), options_(std::move(options))
    {
    }

    ~Impl() { stop(); }

    void start()
    {
        Lock lock(life_);
        if (thread_)
            return;
        const auto address = address_of(options_.address);
        if (!address)
            throw std::invalid_argument("'" + options_.address + "' is not a numeric address for the HTTP API");
        if (!address->is_loopback() && options_.token.empty())
            throw std::invalid_argument("the HTTP API listens on " + options_.address +
                                        ", which is not loopback, only with a token (--http-token TOKEN or "
                                        "--http-token auto)");
        bound_address_ = *address;
        const tcp::endpoint endpoint(*address, options_.port);
        boost::system::error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec)
            sockets::do_not_inherit(static_cast<std::uintptr_t>(acceptor_.native_handle()));
        if (!ec && sockets::reuses_addresses)
            acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acceptor_.bind(endpoint, ec);
        if (!ec)
            acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            throw std::system_error(std::error_code(ec.value(), std::system_category()),
                                    "cannot listen on " + text_of(endpoint) + " for the HTTP API");
        }
        endpoint_ = text_of(acceptor_.local_endpoint());
        acceptor_port_ = acceptor_.local_endpoint().port();
        net::co_spawn(io_, accept_loop(), net::detached);
        thread_ = std::make_unique<Thread>([this] { serve(); });
    }

    void stop()
    {
        std::unique_ptr<Thread> thread;
        {
            Lock lock(life_);
            thread = std::move(thread_);
        }
        if (!thread)
            return;
        net::post(io_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            io_.stop();
        });
        thread->join();
    }

    std::string endpoint() const
    {
        Lock lock(life_);
        return endpoint_;
    }

    std::string url() const
    {
        return "http://" + endpoint() + "/" + (options_.token.empty() ? "" : "?token=" + options_.token);
    }

private:
    static std::string text_of(const tcp::endpoint& endpoint)
    {
        const auto address = endpoint.address();
        const auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        return host + ":" + std::to_string(endpoint.port());
    }

    void serve()
    {
        for (;;) {
            try {
                io_.run();
                break;
            } catch (const std::exception& e) {
                // A bug in one handler should not take the API down.
                std::fprintf(stderr, "marvok-sim: http: %s\n", e.what());
            }
        }
    }

    net::awaitable<void> accept_loop()
    {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
            if (!acceptor_.is_open())
                co_return;
            if (ec) {
                // Out of descriptors or the like: back off instead of spinning.
                net::steady_timer timer(io_, std::chrono::milliseconds(50));
                co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
                continue;
            }
            if (connections_ >= options_.max_connections) {
                socket.close(ec);
                continue;
            }
            sockets::do_not_inherit(static_cast<std::uintptr_t>(socket.native_handle()));
            ++connections_;
            net::co_spawn(io_, session(std::move(socket)), [this](std::exception_ptr) { --connections_; });
        }
    }

    // The Host a request names, without its port, in lower case.
    static std::string host_of(std::string_view host)
    {
        std::string text = lower(host);
        if (!text.empty() && text.front() == '[') {
            const auto close = text.find(']');
            return close == std::string::npos ? text : text.substr(1, close - 1);
        }
        if (const auto colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon)
            text.erase(colon);
        return text;
    }

    // Names we answer to: a page that reached us through another name was
    // most likely sent by a rebound DNS name.
    bool our_host(const std::string& host) const
    {
        if (host == "localhost")
            return true;
        const auto address = address_of(host);
        if (!address)
            return false;
        if (address->is_loopback() || *address == bound_address_)
            return true;
        // Bound to every interface: any numeric address of ours may be used,
        // and a rebound name is never numeric.
        return bound_address_.is_unspecified();
    }

    std::optional<Refusal> check(const Request& request, const Target& target) const
    {
        const auto host_field = request[bhttp::field::host];
        if (host_field.empty() || !our_host(host_of(host_field)))
            return Refusal{bhttp::status::forbidden, "the Host '" + std::string(host_field) + "' is not this server",
                           ""};
        if (!options_.token.empty()) {
            std::string given;
            const auto authorization = request[bhttp::field::authorization];
            if (authorization.starts_with("Bearer "))
                given = std::string(authorization.substr(7));
            else if (const auto token = target.query.find("token"); token != target.query.end())
                given = token->second;
            if (!same_secret(given, options_.token))
                return Refusal{bhttp::status::unauthorized,
                               given.empty() ? "a token is required" : "the token is wrong", ""};
        }
        const auto method = request.method();
        const bool changes = method != bhttp::verb::get && method != bhttp::verb::head &&
                             method != bhttp::verb::options;
        const auto origin = request[bhttp::field::origin];
        if (changes && !origin.empty() && !our_origin(origin))
            return Refusal{bhttp::status::forbidden,
                           "a change from the page at '" + std::string(origin) + "' is not allowed", ""};
        return std::nullopt;
    }

    bool our_origin(std::string_view origin) const
    {
        const std::string text = lower(origin);
        if (!text.starts_with("http://"))
            return false;
        auto rest = std::string_view(text).substr(7);
        if (rest.find('/') != std::string_view::npos)
            return false;
        std::string port = "80";
        std::string host;
        if (!rest.empty() && rest.front() == '[') {
            const auto close = rest.find(']');
            if (close == std::string_view::npos)
                return false;
            host = std::string(rest.substr(1, close - 1));
            if (close + 1 < rest.size()) {
                if (rest[close + 1] != ':')
                    return false;
                port = std::string(rest.substr(close + 2));
            }
        } else {
            const auto colon = rest.find(':');
            host = std::string(rest.substr(0, colon));
            if (colon != std::string_view::npos)
                port = std::string(rest.substr(colon + 1));
        }
        return our_host(host) && port == std::to_string(acceptor_port_);
    }

    static Response json_response(bhttp::status status, const json& body, unsigned version)
    {
        Response response{status, version};
        response.set(bhttp::field::content_type, "application/json");
        response.set(bhttp::field::cache_control, "no-store");
        response.body() = body.dump() + "\n";
        response.prepare_payload();
        return response;
    }

    static Response refusal_response(const Refusal& refusal, unsigned version)
    {
        json body = {{"error", refusal.error}};
        if (!refusal.key.empty())
            body["key"] = refusal.key;
        auto response = json_response(refusal.status, body, version);
        if (refusal.status == bhttp::status::unauthorized)
            response.set(bhttp::field::www_authenticate, "Bearer");
        return response;
    }

    std::size_t instrument_at(const std::string& address) const
    {
        const auto at = model_.find(address);
        if (!at)
            throw Refusal{bhttp::status::not_found, "no instrument at " + address, ""};
        return *at;
    }

    std::vector<std::size_t> selected(const Target& target, bool required) const
    {
        const auto filter = target.query.find("filter");
        if (filter == target.query.end()) {
            if (required)
                throw Refusal{bhttp::status::bad_request,
                              "filter is required for a change of many (\"all\" or \"*\" for every instrument)",
                              "filter"};
            return model_.select("");
        }
        try {
            return model_.select(filter->second);
        } catch (const std::invalid_argument& e) {
            throw Refusal{bhttp::status::bad_request, std::string("filter: ") + e.what(), "filter"};
        }
    }

    SettingsPatch settings_patch(const std::string& body) const
    {
        try {
            return parse_settings(body, "the body");
        } catch (const SettingError& e) {
            throw Refusal{bhttp::status::bad_request, e.key.empty() ? e.reason : e.key + ": " + e.reason, e.key};
        }
    }

    void apply(std::span<const std::size_t> instruments, const SettingsPatch& patch)
    {
        try {
            model_.apply(instruments, patch);
        } catch (const SettingError& e) {
            throw Refusal{bhttp::status::bad_request, e.key + ": " + e.reason, e.key};
        }
    }

    json plant_json() const
    {
        const auto totals = model_.totals();
        const auto connections = connections_of_();
        return {{"seed", plant_.seed},
                {"port", plant_.port},
                {"instruments", model_.size()},
                {"totals",
                 {{"connections_open", connections.open},
                  {"connections_accepted", connections.accepted},
                  {"requests", totals.requests},
                  {"faults", totals.faults}}}};
    }

    json page_json(const Target& target) const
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
        auto chosen = selected(target, false);
        if (const auto sort = target.query.find("sort"); sort != target.query.end()) {
            if (sort->second != "activity" && sort->second != "plant")
                throw Refusal{bhttp::status::bad_request, "sort: must be 'plant' or 'activity'", "sort"};
            if (sort->second == "activity") {
                std::vector<std::pair<std::int64_t, std::size_t>> latest;
                latest.reserve(chosen.size());
                for (const auto i : chosen)
                    latest.emplace_back(model_.view(i).counters.last_request.value_or(-1), i);
                std::stable_sort(latest.begin(), latest.end(),
                                 [](const auto& a, const auto& b) { return a.first > b.first; });
                for (std::size_t k = 0; k < latest.size(); ++k)
                    chosen[k] = latest[k].second;
            }
        }
        json items = json::array();
        for (std::size_t k = offset; k < chosen.size() && k < offset + limit; ++k)
            items.push_back(instrument_json(model_.view(chosen[k])));
        return {{"total", chosen.size()}, {"offset", offset}, {"limit", limit}, {"items", std::move(items)}};
    }

    std::string metrics() const
    {
        const auto totals = model_.totals();
        const auto connections = connections_of_();
        std::string out;
        const auto metric = [&](const char* name, const char* type, const char* help) {
            out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        };
        const auto line = [&](const std::string& name, auto value) {
            out += name + " " + std::to_string(value) + "\n";
        };
        metric("marvok_sim_instruments", "gauge", "Instruments in the plant.");
        line("marvok_sim_instruments", model_.size());
        metric("marvok_sim_connections_open", "gauge", "Modbus connections open now.");
        line("marvok_sim_connections_open", connections.open);
        metric("marvok_sim_connections_accepted_total", "counter", "Modbus connections accepted.");
        line("marvok_sim_connections_accepted_total", connections.accepted);
        metric("marvok_sim_requests_total", "counter", "Complete Modbus requests taken, answered or not.");
        line("marvok_sim_requests_total", totals.requests);
        metric("marvok_sim_faults_total", "counter", "Requests that met a fault or a script step other than serve.");
        line("marvok_sim_faults_total", totals.faults);
        metric("marvok_sim_requests_by_function_total", "counter", "Requests by Modbus function code.");
        for (std::size_t code = 0; code < totals.by_function.size(); ++code)
            if (totals.by_function[code] > 0 || code == 3 || code == 4 || code == 6 || code == 16)
                line("marvok_sim_requests_by_function_total{function=\"" + std::to_string(code) + "\"}",
                     totals.by_function[code]);
        metric("marvok_sim_faults_by_kind_total", "counter", "Faults and script steps applied, by kind.");
        for (const auto& [kind, name] : step_names)
            if (kind != Step::Kind::serve)  // never a fault
                line("marvok_sim_faults_by_kind_total{kind=\"" + std::string(name) + "\"}",
                     totals.by_kind[static_cast<std::size_t>(kind)]);
        metric("marvok_sim_event_subscribers", "gauge", "Readers of the event stream now.");
        line("marvok_sim_event_subscribers", totals.subscribers);
        metric("marvok_sim_events_dropped_total", "counter", "Events lost by subscribers that read too slowly.");
        line("marvok_sim_events_dropped_total", totals.events_dropped);
        return out;
    }

    // Every resource but the event stream; throws Refusal.
    Response handle(const Request& request, const Target& target)
    {
        const auto version = request.version();
        const auto method = request.method();
        const auto& path = target.path;
        const auto ok = [&](const json& body) { return json_response(bhttp::status::ok, body, version); };
        const auto only = [&](std::initializer_list<bhttp::verb> allowed) {
            if (std::find(allowed.begin(), allowed.end(), method) == allowed.end())
                throw Refusal{bhttp::status::method_not_allowed,
                              std::string(request.method_string()) + " is not allowed on " + path, ""};
        };

        if (path == "/" || path.starts_with("/assets/")) {
            only({bhttp::verb::get});
            const auto* asset = web::find_asset(path);
            if (!asset)
                throw Refusal{bhttp::status::not_found, "no such file: " + path, ""};
            Response response{bhttp::status::ok, version};
            response.set(bhttp::field::content_type, std::string(asset->content_type));
            response.set("X-Content-Type-Options", "nosniff");
            response.set("X-Frame-Options", "DENY");
            response.body() = std::string(asset->body);
            response.prepare_payload();
            return response;
        }
        if (path == "/metrics") {
            only({bhttp::verb::get});
            Response response{bhttp::status::ok, version};
            response.set(bhttp::field::content_type, "text/plain; version=0.0.4");
            response.body() = metrics();
            response.prepare_payload();
            return response;
        }
        if (path == "/api/openapi.json") {
            only({bhttp::verb::get});
            Response response{bhttp::status::ok, version};
            response.set(bhttp::field::content_type, "application/json");
            response.body() = std::string(openapi_json());
            response.prepare_payload();
            return response;
        }
        if (path == "/api/events") {
            // GET is the stream, served before any handler.
            only({bhttp::verb::get});
        }
        if (path == "/api/plant") {
            only({bhttp::verb::get});
            return ok(plant_json());
        }
        if (path == "/api/instruments") {
            only({bhttp::verb::get, bhttp::verb::patch});
            if (method == bhttp::verb::get)
                return ok(page_json(target));
            const auto chosen = selected(target, true);
            const auto patch = settings_patch(request.body());
            apply(chosen, patch);
            return ok({{"changed", chosen.size()}});
        }
        constexpr std::string_view prefix = "/api/instruments/";
        if (path.starts_with(prefix)) {
            auto rest = std::string_view(path).substr(prefix.size());
            std::string_view part;
            if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
                part = rest.substr(slash + 1);
                rest = rest.substr(0, slash);
            }
            const auto address = std::string(rest);
            if (part.empty() && path.back() != '/') {
                only({bhttp::verb::get, bhttp::verb::patch});
                const auto at = instrument_at(address);
                if (method == bhttp::verb::patch)
                    apply(std::span(&at, 1), settings_patch(request.body()));
                return ok(instrument_json(model_.view(at)));
            }
            if (part == "script") {
                only({bhttp::verb::put});
                const auto at = instrument_at(address);
                model_.script(at, parse_script(parse_body(request.body())));
                return ok(instrument_json(model_.view(at)));
            }
            if (part == "holding") {
                only({bhttp::verb::get, bhttp::verb::put});
                const auto at = instrument_at(address);
                if (method == bhttp::verb::put) {
                    const auto [first, values] = parse_holding(parse_body(request.body()));
                    model_.set_holding(at, first, values);
                }
                return ok(holding_json(model_.holding(at)));
            }
        }
        throw Refusal{bhttp::status::not_found, "no such resource: " + path, ""};
    }

    net::awaitable<void> session(tcp::socket socket)
    {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
            parser.body_limit(options_.body_limit);
            // The whole request, header and body, within request_time: a
            // client dripping bytes is dropped.
            stream.expires_after(options_.request_time);
            co_await bhttp::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
            if (ec) {
                // A Content-Length over the limit is refused with the header.
                if (ec == bhttp::error::header_limit || ec == bhttp::error::body_limit) {
                    Response answer = ec == bhttp::error::body_limit ? too_large(11) : header_too_large();
                    co_await reply_and_close(stream, answer);
                }
                co_return;
            }
            auto& header = parser.get();
            const auto target = parse_target(header.target());
            // Refused before its body is read: a stranger cannot make us take
            // a megabyte.
            std::optional<Refusal> refusal;
            if (!target)
                refusal = Refusal{bhttp::status::bad_request, "malformed request target", ""};
            else
                refusal = check(header, *target);
            if (refusal) {
                Response answer = refusal_response(*refusal, header.version());
                co_await reply_and_close(stream, answer);
                co_return;
            }
            if (header.method() == bhttp::verb::get && target->path == "/api/events") {
                co_await events(stream, header, *target);
                co_return;
            }
            if (bhttp::token_list(header[bhttp::field::expect]).exists("100-continue")) {
                bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, header.version()};
                stream.expires_after(options_.write_time);
                co_await bhttp::async_write(stream, go_on, net::redirect_error(net::use_awaitable, ec));
                if (ec)
                    co_return;
                stream.expires_after(options_.request_time);
            }
            co_await bhttp::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
            if (ec) {
                if (ec == bhttp::error::body_limit) {
                    Response answer = too_large(header.version());
                    co_await reply_and_close(stream, answer);
                }
                co_return;
            }
            const auto& request = parser.get();
            Response response;
            try {
                response = handle(request, *target);
            } catch (const Refusal& refusal) {
                response = refusal_response(refusal, request.version());
            } catch (const std::exception& e) {
                // A bug, not the client's fault; the API stays up.
                std::fprintf(stderr, "marvok-sim: http: %s %s: %s\n", std::string(request.method_string()).c_str(),
                             target->path.c_str(), e.what());
                response = refusal_response({bhttp::status::internal_server_error, e.what(), ""}, request.version());
            }
            response.keep_alive(request.keep_alive());
            stream.expires_after(options_.write_time);
            co_await bhttp::async_write(stream, response, net::redirect_error(net::use_awaitable, ec));
            if (ec || !response.keep_alive())
                break;
        }
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    static Response header_too_large()
    {
        return refusal_response(
            {bhttp::status::request_header_fields_too_large, "the request's header is too large", ""}, 11);
    }

    Response too_large(unsigned version) const
    {
        return refusal_response({bhttp::status::payload_too_large,
                                 "the body is over " + std::to_string(options_.body_limit) + " bytes", ""},
                                version);
    }

    // Answers and closes. What the client still sends is read and thrown
    // away for a bounded time first: closing with it unread would reset the
    // connection, and the client might lose the answer.
    // By reference: GCC 12 mishandles temporaries in a co_await's operands.
    static net::awaitable<void> reply_and_close(beast::tcp_stream& stream, Response& response)
    {
        boost::system::error_code ec;
        response.keep_alive(false);
        stream.expires_after(std::chrono::seconds(5));
        co_await bhttp::async_write(stream, response, net::redirect_error(net::use_awaitable, ec));
        if (ec)
            co_return;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        std::array<char, 16384> sink;
        std::size_t drained = 0;
        stream.expires_after(std::chrono::seconds(2));
        while (!ec && drained < (8u << 20)) {
            const std::size_t n =
                co_await stream.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
            drained += n;
        }
    }

    net::awaitable<void> events(beast::tcp_stream& stream, const Request& header, const Target& target)
    {
        std::vector<bool> wants;
        std::optional<Refusal> refused;
        try {
            if (const auto filter = target.query.find("filter");
                filter != target.query.end() && !filter->second.empty() && filter->second != "all" &&
                filter->second != "*") {
                wants.assign(model_.size(), false);
                for (const auto i : selected(target, false))
                    wants[i] = true;
            }
        } catch (const Refusal& refusal) {
            refused = refusal;
        }
        const auto subscriber =
            refused ? nullptr
                    : model_.subscribe(std::move(wants), options_.subscriber_buffer, options_.max_subscribers);
        if (!subscriber) {
            if (!refused)
                refused = Refusal{bhttp::status::service_unavailable,
                                  "too many event subscribers (at most " + std::to_string(options_.max_subscribers) +
                                      ")",
                                  ""};
            Response answer = refusal_response(*refused, header.version());
            co_await reply_and_close(stream, answer);
            co_return;
        }
        struct Unsubscribe {
            Model& model;
            const std::shared_ptr<Subscriber>& subscriber;
            ~Unsubscribe() { model.unsubscribe(subscriber); }
        } unsubscribe{model_, subscriber};

        boost::system::error_code ec;
        bhttp::response<bhttp::empty_body> response{bhttp::status::ok, header.version()};
        response.set(bhttp::field::content_type, "text/event-stream");
        response.set(bhttp::field::cache_control, "no-store");
        // The stream ends when the connection does.
        response.keep_alive(false);
        bhttp::response_serializer<bhttp::empty_body> serializer{response};
        stream.expires_after(options_.write_time);
        co_await bhttp::async_write_header(stream, serializer, net::redirect_error(net::use_awaitable, ec));
        if (ec)
            co_return;

        // A reader that notices the subscriber leave, so its place is freed
        // at once rather than at the next write.
        auto gone = std::make_shared<bool>(false);
        net::steady_timer timer(io_);
        net::co_spawn(
            io_,
            [&socket = stream.socket(), gone, &timer]() -> net::awaitable<void> {
                std::array<char, 256> sink;
                boost::system::error_code read_ec;
                while (!read_ec)
                    co_await socket.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, read_ec));
                *gone = true;
                timer.cancel();
            },
            net::detached);

        std::string text = ": ready\n\n";
        std::vector<PlantEvent> events;
        auto quiet_since = std::chrono::steady_clock::now();
        while (!*gone) {
            events.clear();
            const auto dropped = subscriber->take(events);
            for (const auto& event : events)
                texts_.append(text, model_, event);
            if (dropped > 0)
                text += "event: dropped\ndata: {\"count\":" + std::to_string(dropped) + "}\n\n";
            const auto now = std::chrono::steady_clock::now();
            if (text.empty() && now - quiet_since >= options_.keep_alive)
                text = ": keep-alive\n\n";
            if (!text.empty()) {
                stream.expires_after(options_.write_time);
                co_await net::async_write(stream, net::buffer(text), net::redirect_error(net::use_awaitable, ec));
                if (ec)
                    break;
                text.clear();
                quiet_since = now;
            }
            // On a tick shared by all subscribers, so that they take the
            // same events and each event's text is made once.
            constexpr std::chrono::milliseconds tick{50};
            const auto since = std::chrono::steady_clock::now().time_since_epoch();
            timer.expires_at(std::chrono::steady_clock::time_point(
                (since / tick + 1) * std::chrono::duration_cast<std::chrono::steady_clock::duration>(tick)));
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        }
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
        // The reader must end before the stream it reads goes away.
        while (!*gone) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        }
    }

    Model& model_;
    const std::function<ConnectionTotals()> connections_of_;
    const PlantInfo plant_;
    const Options options_;
    // Room for what every subscriber may take in one tick, twice over, so
    // that the last to take in a tick still finds the first one's texts.
    EventTexts texts_{2 * options_.subscriber_buffer};

    net::io_context io_{1};
    tcp::acceptor acceptor_{io_};
    net::ip::address bound_address_;
    std::uint16_t acceptor_port_ = 0;
    int connections_ = 0;  // on the API's thread

    mutable Mutex life_;
    std::unique_ptr<Thread> thread_;
    std::string endpoint_;
};

Server::Server(Model& model, std::function<ConnectionTotals()> connections, PlantInfo plant, Options options)
    : impl_(std::make_unique<Impl>(model, std::move(connections), plant, std::move(options)))
{
}
Server::~Server() = default;
void Server::start() { impl_->start(); }
void Server::stop() { impl_->stop(); }
std::string Server::endpoint() const { return impl_->endpoint(); }
std::string Server::url() const { return impl_->url(); }

}  // namespace marvok::sim::http
