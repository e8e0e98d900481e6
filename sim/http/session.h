// One connection to the control API: read a request within its time, admit
// it, answer it through the router (or serve the event stream), and go on
// while it is kept alive.
#pragma once

#include "sim/http/admission.h"
#include "sim/http/connections.h"
#include "sim/http/events.h"
#include "sim/http/message.h"
#include "sim/http/router.h"
#include "sim/http/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace marvok::sim::http {

// What every session of one server shares; on the API's thread only.
struct Shared {
    const Served& served;
    const Admission& admission;
    const Options& options;
    EventTexts& texts;
    Connections& connections;
};

boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, Shared& context, Connections::Id id);

// Answers and closes, draining what the client still sends for a bounded
// time first (see session.cpp).
boost::asio::awaitable<void> reply_and_close(boost::beast::tcp_stream& stream, Response& response);

}  // namespace marvok::sim::http
