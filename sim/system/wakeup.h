// The one way into the simulator's serving loop from another thread. Where
// it can, the loop runs its io_context without any locks (an uncontended
// lock on every handler is a measurable part of serving a request), so no
// other thread may post to it; wake() may be called from any thread, and
// the loop then calls `on_wake` on its own. CMake picks wakeup_posix.cpp
// (a pipe the loop reads) or wakeup_win.cpp (a post: the completion port
// takes posts from any thread whatever the hint).
#pragma once

#include <asio/io_context.hpp>

#include <functional>
#include <memory>

namespace marvok::sim {

// The concurrency hint for the loop's io_context: no locking where wake()
// does not post.
int loop_concurrency_hint();

class Wakeup {
public:
    // Before the loop runs, or on its thread.
    Wakeup(asio::io_context& io, std::function<void()> on_wake);
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Waits for wake(); before the loop runs, or on its thread. Once armed,
    // one wake() makes one call of `on_wake`, later ones none.
    void arm();
    // From any thread.
    void wake();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace marvok::sim
