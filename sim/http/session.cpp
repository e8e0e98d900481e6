#include "sim/http/session.h"

#include "sim/http/framing.h"
#include "sim/http/token_page.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <optional>

namespace marvok::sim::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;

namespace {

// HTTP/1.1, as Beast numbers it: the version of an answer sent before the
// request's own was read.
constexpr unsigned http_1_1 = 11;

}  // namespace

net::awaitable<void> session(tcp::socket socket, Shared& context, Connections::Id id)
{
    beast::tcp_stream stream(std::move(socket));
    // Off the books before the stream goes, so that nothing closes it after.
    struct Leave {
        Connections& connections;
        Connections::Id id;
        ~Leave() { connections.left(id); }
    } leave{context.connections, id};
    beast::flat_buffer buffer(read_buffer_limit(context.options));
    boost::system::error_code ec;
    if (!context.connections.attach(id, [&stream] {
            boost::system::error_code ignored;
            stream.socket().close(ignored);
        }))
        co_return;
    for (bool first = true;; first = false) {
        ChunkLimit chunks(context.options.body_limit);
        RequestParser parser;
        limit(parser, context.options, chunks);
        // The whole request, header and body, within request_time: a
        // client dripping bytes is dropped.
        stream.expires_after(first ? std::min(context.options.first_header_time, context.options.request_time)
                                   : context.options.request_time);
        co_await bhttp::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            // A header over its limit, or malformed, is answered before the close.
            if (auto answer = read_failure(ec, context.options.body_limit, http_1_1))
                co_await reply_and_close(stream, *answer);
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
            refusal = context.admission.check(header, *target);
        if (refusal) {
            Response answer = refusal->status == bhttp::status::unauthorized && wants_html(header)
                                  ? token_page(header.version())
                                  : refusal_response(*refusal, header.version());
            co_await reply_and_close(stream, answer);
            co_return;
        }
        const auto body_limit = body_limit_for(context.options, header.method(), target->path);
        if (auto answer = hold_to(parser, chunks, body_limit, header.version())) {
            co_await reply_and_close(stream, *answer);
            co_return;
        }
        context.connections.admitted(id);
        if (header.method() == bhttp::verb::get && target->path == "/api/events") {
            co_await stream_events(stream, header, *target, context.served.model, context.texts, context.options);
            co_return;
        }
        if (bhttp::token_list(header[bhttp::field::expect]).exists("100-continue")) {
            bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, header.version()};
            stream.expires_after(context.options.write_time);
            co_await bhttp::async_write(stream, go_on, net::redirect_error(net::use_awaitable, ec));
            if (ec)
                co_return;
        }
        stream.expires_after(context.options.request_time);
        co_await bhttp::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            if (auto answer = read_failure(ec, body_limit, header.version()))
                co_await reply_and_close(stream, *answer);
            co_return;
        }
        const auto& request = parser.get();
        Response response = handle(context.served, request, *target);
        response.keep_alive(request.keep_alive());
        security_headers(response);
        // An answer to HEAD says how long its body would be, and sends none.
        if (request.method() == bhttp::verb::head)
            response.body().clear();
        stream.expires_after(context.options.write_time);
        co_await bhttp::async_write(stream, response, net::redirect_error(net::use_awaitable, ec));
        if (ec || !response.keep_alive())
            break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Answers and closes. What the client still sends is read and thrown
// away for a bounded time first: closing with it unread would reset the
// connection, and the client might lose the answer.
// By reference: GCC 12 mishandles temporaries in a co_await's operands.
net::awaitable<void> reply_and_close(beast::tcp_stream& stream, Response& response)
{
    boost::system::error_code ec;
    response.keep_alive(false);
    security_headers(response);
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

}  // namespace marvok::sim::http
