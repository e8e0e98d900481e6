#include "sim/system/wakeup.h"

#include <asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace marvok::sim {

int loop_concurrency_hint() { return ASIO_CONCURRENCY_HINT_UNSAFE; }

struct Wakeup::Impl {
    Impl(asio::io_context& io, std::function<void()> on_wake) : reader(io), on_wake(std::move(on_wake))
    {
        int ends[2];
        // Not inherited by a host program a test runs as a child, with no
        // window for a concurrent fork, like the simulator's sockets.
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::system_category(), "cannot make the serving loop's wake-up pipe");
        writer = ends[1];
        std::error_code ec;
        reader.assign(ends[0], ec);
        if (ec) {
            ::close(ends[0]);
            ::close(ends[1]);
            throw std::system_error(ec, "cannot watch the serving loop's wake-up pipe");
        }
    }

    ~Impl() { ::close(writer); }

    asio::posix::stream_descriptor reader;
    int writer = -1;
    std::function<void()> on_wake;
    std::uint8_t byte = 0;
};

Wakeup::Wakeup(asio::io_context& io, std::function<void()> on_wake)
    : impl_(std::make_unique<Impl>(io, std::move(on_wake)))
{
}

Wakeup::~Wakeup() = default;

void Wakeup::arm()
{
    impl_->reader.async_read_some(asio::buffer(&impl_->byte, 1), [impl = impl_.get()](std::error_code ec, std::size_t) {
        if (!ec)
            impl->on_wake();
    });
}

void Wakeup::wake()
{
    const std::uint8_t byte = 1;
    // A full pipe already holds a wake-up: nothing is lost.
    while (::write(impl_->writer, &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace marvok::sim
