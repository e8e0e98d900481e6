/*
 * Builds an address whose connects hang. It sets up a listener on ADDR:502 with backlog 0 and one
 * connected socket that fills its accept queue. It then checks that a further non-blocking connect
 * does not settle within 200 ms. Any failure along the way releases both sockets and throws.
 */
#include "unanswered.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace marvok::test {

namespace {

sockaddr_in endpoint(const std::string& text)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(502);
    inet_pton(AF_INET, text.c_str(), &addr.sin_addr);
    return addr;
}

// Whether a connect to `addr` completes (or is refused) within `ms`.
bool connect_settles(const sockaddr_in& addr, int ms)
{
    // A socket that cannot be made counts as settled, so the constructor treats it like an
    // answered connect.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return true;
    bool settled = true;
    // Only a connect still in progress is waited on. An immediate success or refusal counts as
    // settled, and poll returning 0 means the wait passed with no answer.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        settled = poll(&p, 1, ms) != 0;
    }
    close(fd);
    return settled;
}

}  // namespace

UnansweredAddress::UnansweredAddress()
{
    for (int attempt = 0; attempt < 100 && listener_ < 0; ++attempt) {
        address_ = random_loopback();
        const sockaddr_in addr = endpoint(address_.text);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            const int error = errno;
            close(fd);
            // A taken address means another try; the loop stops at the first listener or after 100
            // attempts.
            if (error == EADDRINUSE)
                continue;
            throw std::runtime_error("cannot bind " + address_.text + ": " + std::strerror(error));
        }
        // Backlog 0 still queues one connection; that one fills the queue.
        if (listen(fd, 0) != 0) {
            close(fd);
            throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
        }
        listener_ = fd;
    }
    if (listener_ < 0)
        throw std::runtime_error("no free loopback address found");
    const sockaddr_in addr = endpoint(address_.text);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On loopback the handshake completes at once: no wait to bound.
    if (filler_ < 0 || connect(filler_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        release();
        throw std::runtime_error("cannot fill the accept queue of " + address_.text + ": " + std::strerror(error));
    }
    if (connect_settles(addr, 200)) {
        release();
        throw std::runtime_error("a connect to " + address_.text + " with a full accept queue was answered");
    }
}

UnansweredAddress::~UnansweredAddress() { release(); }

void UnansweredAddress::release()
{
    if (filler_ >= 0)
        close(filler_);
    if (listener_ >= 0)
        close(listener_);
    // Both descriptors are reset, so calling release again closes nothing twice.
    filler_ = listener_ = -1;
}

}  // namespace marvok::test
