// The diagnosis' sockets on POSIX: a connect without blocking, its outcome
// taken from SO_ERROR, and waits with poll.
#include "probe_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace marvok::probe_net {

namespace {

// Makes the diagnosis' connections and receives on POSIX and sorts how they end. connect starts
// without blocking, waits with poll for at most the caller's limit and reads the result from
// SO_ERROR, which outcome_of maps to a ConnectOutcome. receive waits with poll, then takes one
// recv and tells data, an orderly close and a reset apart. Every wait goes through poll_for,
// measured on the monotonic clock, so a signal never ends one early.
std::uint64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// poll that resumes after a signal with what is left of the wait.
int poll_for(pollfd& p, long wait_ms)
{
    const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(wait_ms) * 1'000'000u;
    for (;;) {
        const std::uint64_t now = now_ns();
        // Rounds what is left up to whole milliseconds: with 1.2 ms left poll is given 2, so the
        // wait never ends early; past the deadline it polls with 0, a last check without waiting.
        const long left = now < deadline ? static_cast<long>((deadline - now + 999'999) / 1'000'000) : 0;
        const int rc = poll(&p, 1, static_cast<int>(left));
        if (rc >= 0 || errno != EINTR)
            return rc;
    }
}

ConnectOutcome outcome_of(int error)
{
    // Any other errno becomes failed; the caller still gets strerror's words for it.
    switch (error) {
    case ECONNREFUSED: return ConnectOutcome::refused;
    case ETIMEDOUT: return ConnectOutcome::no_answer;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN: return ConnectOutcome::no_route;
    default: return ConnectOutcome::failed;
    }
}

}  // namespace

// BSD sockets need no start-up, so nothing here can fail.
bool startup() { return true; }

std::uint64_t now_us() { return now_ns() / 1000; }

Connected connect(const std::string& ipv4, std::uint16_t port, long limit_ms)
{
    Connected result;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
        result.error = "not an IPv4 address";
        return result;
    }
    // SOCK_NONBLOCK makes connect return at once, so the wait below is bounded by limit_ms and not
    // by the kernel's own connect time-out.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        result.error = std::strerror(errno);
        return result;
    }
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = errno;
        // An interrupted connect goes on in the background, so EINTR is waited out like
        // EINPROGRESS.
        if (error == EINPROGRESS || error == EINTR) {
            pollfd p{fd, POLLOUT, 0};
            const int rc = poll_for(p, limit_ms);
            socklen_t len = sizeof error;
            // A poll that runs out counts as ETIMEDOUT, so a silent peer is reported as no_answer
            // just as a kernel time-out would be.
            if (rc == 0)
                error = ETIMEDOUT;
            else if (rc < 0)
                error = errno;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        ::close(fd);
        result.outcome = outcome_of(error);
        result.error = std::strerror(error);
        return result;
    }
    const int flags = fcntl(fd, F_GETFL);
    // Back to blocking, as send_all and receive expect.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    result.outcome = ConnectOutcome::connected;
    result.socket = fd;
    return result;
}

bool send_all(Socket socket, const std::uint8_t* data, int length)
{
    int sent = 0;
    while (sent < length) {
        const ssize_t n = send(static_cast<int>(socket), data + sent, static_cast<size_t>(length - sent),
                               MSG_NOSIGNAL);
        // An interrupted send is retried; a send that moves 0 bytes ends the loop as failure so it
        // cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<int>(n);
    }
    return true;
}

Received receive(Socket socket, std::uint8_t* into, int capacity, long wait_ms)
{
    Received result;
    pollfd p{static_cast<int>(socket), POLLIN, 0};
    // A negative wait is clamped to 0: one check without waiting.
    const int rc = poll_for(p, wait_ms < 0 ? 0 : wait_ms);
    if (rc == 0) {
        result.outcome = ReceiveOutcome::timed_out;
        return result;
    }
    if (rc < 0)
        return result;
    ssize_t n;
    do
        n = recv(static_cast<int>(socket), into, static_cast<size_t>(capacity), 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        result.outcome = ReceiveOutcome::data;
        result.count = static_cast<int>(n);
    } else if (n == 0) {
        result.outcome = ReceiveOutcome::closed;
    } else if (errno == ECONNRESET || errno == EPIPE) {
        result.outcome = ReceiveOutcome::reset;
    }
    return result;
}

void close(Socket socket)
{
    if (socket != no_socket)
        ::close(static_cast<int>(socket));
}

}  // namespace marvok::probe_net
