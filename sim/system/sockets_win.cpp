#include "sim/system/sockets.h"

#include <winsock2.h>
#include <windows.h>

namespace marvok::sim::sockets {

const bool reuses_addresses = false;

void do_not_inherit(std::uintptr_t native)
{
    ::SetHandleInformation(reinterpret_cast<HANDLE>(native), HANDLE_FLAG_INHERIT, 0);
}

void listen(Acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint, std::error_code& ec)
{
    acceptor.open(endpoint.protocol(), ec);
    if (ec)
        return;
    do_not_inherit(static_cast<std::uintptr_t>(acceptor.native_handle()));
    acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
        acceptor.non_blocking(true, ec);
}

// The completion port accepts for the loop.
const bool accepts_waiting = false;

bool accept_waiting(Acceptor&, asio::ip::tcp, Socket&, asio::ip::tcp::endpoint&, std::error_code&) { return false; }

void prepare_accepted(Socket& socket, std::error_code& ec)
{
    do_not_inherit(static_cast<std::uintptr_t>(socket.native_handle()));
    // The client receives once: each reply must leave in one segment.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Replies are written without waiting.
    socket.non_blocking(true, ec);
    if (ec)
        socket.close(ignored);
}

}  // namespace marvok::sim::sockets
