// The simulator's sockets where systems differ: listeners and connections
// that a child process does not inherit, the options a listener takes, and
// taking the connections that wait without a trip round the loop. CMake
// picks sockets_posix.cpp or sockets_win.cpp; the serving logic stays the
// same on both.
#pragma once

#include "sim/system/socket_flags.h"

#include <asio/basic_socket_acceptor.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <system_error>

namespace marvok::sim::sockets {

// Everything runs on one io_context: naming its executor type instead of
// Asio's type-erased default spares each operation the erasure's copies and
// indirect calls, on the path every request takes.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;

// Opens `acceptor` for `endpoint`, bound and listening, non-blocking, with
// the options a listener takes here; neither it nor the connections it
// accepts are inherited.
void listen(Acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint, std::error_code& ec);

// True where accept_waiting() takes connections; elsewhere the loop's own
// accept does, and prepare_accepted() readies what it took.
extern const bool accepts_waiting;

// Takes a connection that is waiting on `acceptor` (listening for
// `protocol`) into `socket`, ready to serve, without waiting: a burst of
// connects costs one wakeup, not one each. The accept itself tells the
// peer's address, into `peer`. False when none is waiting (`ec` clear) or on
// an error.
bool accept_waiting(Acceptor& acceptor, asio::ip::tcp protocol, Socket& socket, asio::ip::tcp::endpoint& peer,
                    std::error_code& ec);

// Readies a connection taken by the loop's accept to be served.
void prepare_accepted(Socket& socket, std::error_code& ec);

}  // namespace marvok::sim::sockets
