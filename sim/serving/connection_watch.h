// The connections a simulator holds, in the order they have been quiet, for
// the time-outs and the cap of limits.h.
#pragma once

#include "sim/serving/limits.h"

#include <chrono>
#include <cstddef>
#include <functional>

namespace marvok::sim {

// The connections a simulator holds, longest quiet first (to within
// requeue_after()); touched only by the serving thread. Each connection
// embeds an Entry; closing one is its `close` callback, which makes its
// coroutine end and leave().
class ConnectionWatch {
public:
    using Clock = std::chrono::steady_clock;
    // idle: waiting for a request; request: a request under way (arriving or
    // its reply being written); owed: waiting to send a late or split reply.
    enum class Phase { idle, request, owed };

    // Linked in place, without allocating. An entry is put at the back of
    // the queue when it changes phase, and when its place is older than
    // requeue_after(): a busy connection does not touch its neighbours (two
    // other connections' memory) on every request.
    struct Entry {
        Phase phase = Phase::idle;
        Clock::time_point since{};
        Clock::time_point queued{};  // when put at the back; never after since
        std::function<void()> close;
        Entry* prev = nullptr;
        Entry* next = nullptr;
        bool listed() const { return next != nullptr; }
    };

    explicit ConnectionWatch(Limits limits);
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    const Limits& limits() const { return limits_; }
    std::size_t size() const { return size_; }
    bool full() const { return limits_.max_connections != 0 && size_ >= limits_.max_connections; }
    // How far the queue's order may lag behind the connections' quiet times:
    // an eighth of the shorter time-out, and no more than 100 ms.
    Clock::duration requeue_after() const { return requeue_after_; }

    // An entry that is not in the watch; it joins as idle.
    void join(Entry& entry, Clock::time_point now);
    void leave(Entry& entry);
    // Restarts the connection's clock in `phase`.
    void enter(Entry& entry, Phase phase, Clock::time_point now);

    // Closes the connection quiet the longest (to within requeue_after())
    // that owes nothing; false when every one is owed a reply.
    bool evict_one();
    // Closes every connection past its time-out.
    void sweep(Clock::time_point now);
    // How often sweep() should run so that a time-out is overshot by at most
    // a quarter of itself (and by no more than a second).
    Clock::duration sweep_interval() const;

private:
    bool expired(const Entry& entry, Clock::time_point now) const;
    void link_last(Entry& entry);
    static void unlink(Entry& entry);

    Limits limits_;
    Clock::duration shortest_, requeue_after_;
    Entry ends_;  // before the first and after the last: the list is a ring through it
    std::size_t size_ = 0;
};

}  // namespace marvok::sim
