#include "sim/http/events.h"

#include "sim/http/resources.h"
#include "sim/http/session.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace marvok::sim::http {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    if (bytes.empty())
        return;
    const auto at = out.size();
    out.resize(at + 3 * bytes.size() - 1);
    char* text = out.data() + at;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            *text++ = ' ';
        *text++ = digits[bytes[i] >> 4];
        *text++ = digits[bytes[i] & 15];
    }
}

// The subscriber a request for the stream asks for: to the instruments its
// filter names (all without one); refused for a bad or empty filter, as the
// list refuses them, or beyond the cap.
std::variant<std::shared_ptr<Subscriber>, Refusal> subscribe(Plant& model, const Target& target,
                                                             const Options& options)
{
    std::vector<bool> wants;
    try {
        if (const auto filter = target.query.find("filter");
            filter != target.query.end() && filter->second != "all" && filter->second != "*") {
            wants.assign(model.size(), false);
            for (const auto i : selected(model, target, false))
                wants[i] = true;
        }
    } catch (const Refusal& refusal) {
        return refusal;
    }
    auto subscriber = model.subscribe(std::move(wants), options.subscriber_buffer, options.max_subscribers);
    if (!subscriber)
        return Refusal{bhttp::status::service_unavailable,
                       "too many event subscribers (at most " + std::to_string(options.max_subscribers) + ")", ""};
    return subscriber;
}

}  // namespace

namespace {

// A literal's text, its length known at compile time: no strlen per piece.
template <std::size_t N>
void put(std::string& out, const char (&text)[N])
{
    out.append(text, N - 1);
}

}  // namespace

// Written by hand rather than through a JSON object: subscribers may take
// hundreds of thousands of events a second, and this is most of the API's
// work then. Addresses and applied texts need no escaping.
void append_event(std::string& out, const Plant& model, const InstrumentEvent& event)
{
    const auto number = [&out](std::int64_t value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    };
    const bool request = event.kind == InstrumentEvent::Kind::request;
    if (request)
        put(out, "event: request\ndata: {\"t\":");
    else
        put(out, "event: connection\ndata: {\"t\":");
    number(event.t);
    put(out, ",\"instrument\":\"");
    out += model.address(event.instrument);
    put(out, "\",\"connection\":");
    number(event.connection);
    if (event.client.known()) {
        put(out, ",\"client\":\"");
        append_client(out, event.client);
        put(out, "\"");
    } else {
        put(out, ",\"client\":null");
    }
    if (!request) {
        if (event.kind == InstrumentEvent::Kind::connection_open)
            put(out, ",\"state\":\"open\"}\n\n");
        else
            put(out, ",\"state\":\"closed\"}\n\n");
        return;
    }
    put(out, ",\"transaction\":");
    number(event.transaction);
    put(out, ",\"unit\":");
    number(event.unit);
    put(out, ",\"received\":");
    number(event.received);
    put(out, ",\"latency_us\":");
    if (event.latency_us >= 0)
        number(event.latency_us);
    else
        put(out, "null");
    put(out, ",\"function\":");
    number(event.function);
    put(out, ",\"address\":");
    number(event.address);
    put(out, ",\"count\":");
    number(event.count);
    if (event.applied.source == Applied::Source::serve) {
        put(out, ",\"applied\":\"serve\"");  // nearly every event: no string made for it
    } else {
        put(out, ",\"applied\":\"");
        out += to_string(event.applied);
        put(out, "\"");
    }
    if (event.replied) {
        put(out, ",\"reply\":\"");
        append_hex(out, {event.reply.data(), event.reply_size});
        put(out, "\"}\n\n");
    } else {
        put(out, ",\"reply\":null}\n\n");
    }
}

boost::asio::awaitable<void> stream_events(beast::tcp_stream& stream, const Request& header, const Target& target,
                                   Plant& model, EventTexts& texts, const Options& options)
{
    auto subscription = subscribe(model, target, options);
    if (const auto* refused = std::get_if<Refusal>(&subscription)) {
        Response answer = refusal_response(*refused, header.version());
        co_await reply_and_close(stream, answer);
        co_return;
    }
    const auto subscriber = std::get<std::shared_ptr<Subscriber>>(std::move(subscription));
    struct Unsubscribe {
        Plant& model;
        const std::shared_ptr<Subscriber>& subscriber;
        ~Unsubscribe() { model.unsubscribe(subscriber); }
    } unsubscribe{model, subscriber};

    boost::system::error_code ec;
    bhttp::response<bhttp::empty_body> response{bhttp::status::ok, header.version()};
    response.set(bhttp::field::content_type, "text/event-stream");
    response.set(bhttp::field::cache_control, "no-store");
    security_headers(response);
    // The stream ends when the connection does.
    response.keep_alive(false);
    bhttp::response_serializer<bhttp::empty_body> serializer{response};
    stream.expires_after(options.write_time);
    co_await bhttp::async_write_header(stream, serializer, net::redirect_error(net::use_awaitable, ec));
    if (ec)
        co_return;

    // A reader that notices the subscriber leave, so its place is freed
    // at once rather than at the next write.
    auto gone = std::make_shared<bool>(false);
    net::steady_timer timer(stream.get_executor());
    net::co_spawn(
        stream.get_executor(),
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
    std::vector<InstrumentEvent> events;
    auto quiet_since = std::chrono::steady_clock::now();
    while (!*gone) {
        events.clear();
        const auto dropped = subscriber->take(events);
        for (const auto& event : events)
            texts.append(text, model, event);
        if (dropped > 0)
            text += "event: dropped\ndata: {\"count\":" + std::to_string(dropped) + "}\n\n";
        const auto now = std::chrono::steady_clock::now();
        if (text.empty() && now - quiet_since >= options.keep_alive)
            text = ": keep-alive\n\n";
        if (!text.empty()) {
            stream.expires_after(options.write_time);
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
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    // The reader must end before the stream it reads goes away.
    while (!*gone) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
}

}  // namespace marvok::sim::http
