#include "sim/system/wakeup.h"

#include <asio/post.hpp>

#include <atomic>

namespace marvok::sim {

// The completion port is safe to post to from any thread; the hint only
// keeps Asio's own defaults for one thread.
int loop_concurrency_hint() { return 1; }

struct Wakeup::Impl {
    asio::io_context& io;
    std::function<void()> on_wake;
    std::atomic<bool> armed{false};
};

Wakeup::Wakeup(asio::io_context& io, std::function<void()> on_wake)
    : impl_(std::make_unique<Impl>(io, std::move(on_wake)))
{
}

Wakeup::~Wakeup() = default;

void Wakeup::arm() { impl_->armed = true; }

void Wakeup::wake()
{
    if (impl_->armed.exchange(false))
        asio::post(impl_->io, [impl = impl_.get()] { impl->on_wake(); });
}

}  // namespace marvok::sim
