#include "sim/system/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace marvok::sim::sockets {

namespace {

std::error_code last_error() { return {errno, asio::system_category()}; }

}  // namespace

const bool reuses_addresses = true;

void do_not_inherit(std::uintptr_t native) { ::fcntl(static_cast<int>(native), F_SETFD, FD_CLOEXEC); }

void listen(Acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint, std::error_code& ec)
{
    // Made not to be inherited (SOCK_CLOEXEC, and accept4 below), which
    // leaves no window for a concurrent fork.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        ec = last_error();
        return;
    }
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    acceptor.set_option(Acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    // The client receives once: each reply must leave in one segment. The
    // listener hands the option on to each connection it accepts, which
    // saves a call per connection.
    if (!ec)
        acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
        acceptor.non_blocking(true, ec);
}

const bool accepts_waiting = true;

bool accept_waiting(Acceptor& acceptor, asio::ip::tcp protocol, Socket& socket, asio::ip::tcp::endpoint& peer,
                    std::error_code& ec)
{
    for (;;) {
        auto size = static_cast<socklen_t>(peer.capacity());
        const int fd = ::accept4(acceptor.native_handle(), peer.data(), &size, SOCK_CLOEXEC);
        if (fd >= 0) {
            peer.resize(size);
            socket.assign(protocol, fd, ec);
            if (ec) {
                ::close(fd);
                return false;
            }
            prepare_accepted(socket, ec);
            return !ec;
        }
        // A connection that was gone before we took it.
        if (errno == ECONNABORTED || errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            ec = last_error();
        return false;
    }
}

void prepare_accepted(Socket& socket, std::error_code& ec)
{
    // Replies are written without waiting; the loop would make the socket
    // non-blocking at its first wait anyway.
    socket.non_blocking(true, ec);
    if (ec) {
        std::error_code ignored;
        socket.close(ignored);
    }
}

}  // namespace marvok::sim::sockets
