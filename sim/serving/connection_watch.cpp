/*
 * Keeps every connection in an intrusive ring around the sentinel ends_, ordered by when each was
 * last requeued, so the front has been quiet the longest. join() adds a connection at the back as
 * idle. enter() restarts its clock, moving it to the back only on a phase change or once its place
 * is older than requeue_after_. sweep() and evict_one() walk from the front and unlink an entry
 * before calling its close callback.
 */
#include "sim/serving/connection_watch.h"

#include <algorithm>

namespace marvok::sim {

ConnectionWatch::ConnectionWatch(Limits limits) : limits_(limits)
{
    // An empty ring points at itself, so linking and unlinking need no null checks.
    ends_.prev = ends_.next = &ends_;
    shortest_ = Clock::duration::max();
    // A zero time-out means none; shortest_ stays at max when both are off.
    for (const auto timeout : {limits_.idle_timeout, limits_.request_timeout})
        if (timeout.count() > 0)
            shortest_ = std::min<Clock::duration>(shortest_, timeout);
    requeue_after_ = std::chrono::milliseconds(100);
    if (shortest_ != Clock::duration::max())
        requeue_after_ = std::min<Clock::duration>(requeue_after_, shortest_ / 8);
}

void ConnectionWatch::link_last(Entry& entry)
{
    entry.prev = ends_.prev;
    entry.next = &ends_;
    ends_.prev->next = &entry;
    ends_.prev = &entry;
}

void ConnectionWatch::unlink(Entry& entry)
{
    entry.prev->next = entry.next;
    entry.next->prev = entry.prev;
    // A null next marks the entry unlisted, which listed() tests.
    entry.prev = entry.next = nullptr;
}

void ConnectionWatch::join(Entry& entry, Clock::time_point now)
{
    entry.phase = Phase::idle;
    entry.since = entry.queued = now;
    link_last(entry);
    ++size_;
}

void ConnectionWatch::leave(Entry& entry)
{
    if (!entry.listed())
        return;
    unlink(entry);
    --size_;
}

void ConnectionWatch::enter(Entry& entry, Phase phase, Clock::time_point now)
{
    const bool same_phase = entry.phase == phase;
    entry.phase = phase;
    entry.since = now;
    // Within the same phase, a recently requeued entry stays put, so its place lags its since by
    // under requeue_after_.
    if (!entry.listed() || (same_phase && now - entry.queued < requeue_after_))
        return;
    entry.queued = now;
    // Already last: queued is renewed and no relinking is needed.
    if (entry.next == &ends_)
        return;
    unlink(entry);
    link_last(entry);
}

bool ConnectionWatch::evict_one()
{
    for (Entry* entry = ends_.next; entry != &ends_; entry = entry->next)
        if (entry->phase != Phase::owed) {
            // Off the list first: the descriptor is free at once, and the
            // coroutine that leaves later must find nothing to undo.
            leave(*entry);
            entry->close();
            return true;
        }
    return false;
}

bool ConnectionWatch::expired(const Entry& entry, Clock::time_point now) const
{
    switch (entry.phase) {
    case Phase::idle: return limits_.idle_timeout.count() > 0 && now - entry.since >= limits_.idle_timeout;
    case Phase::request: return limits_.request_timeout.count() > 0 && now - entry.since >= limits_.request_timeout;
    // A connection owed a reply never times out.
    case Phase::owed: break;
    }
    return false;
}

void ConnectionWatch::sweep(Clock::time_point now)
{
    // The queue runs from the earliest queued to the latest, and no
    // connection has been quiet since before it was queued: the walk stops
    // at the first one queued too recently for the shorter time-out.
    for (Entry* next = ends_.next; next != &ends_;) {
        Entry& entry = *next;
        next = entry.next;
        // Since since is never before queued, an entry queued less than shortest_ ago, and every
        // one after it, cannot have expired yet.
        if (now - entry.queued < shortest_)
            break;
        if (expired(entry, now)) {
            leave(entry);
            entry.close();
        }
    }
}

ConnectionWatch::Clock::duration ConnectionWatch::sweep_interval() const
{
    Clock::duration interval = std::chrono::seconds(1);
    if (shortest_ != Clock::duration::max())
        interval = std::min<Clock::duration>(interval, shortest_ / 4);
    // shortest_ 2 s gives 500 ms; 10 ms would give 2.5 ms, raised to 5 ms; no time-out at all
    // gives 1 s.
    return std::max<Clock::duration>(interval, std::chrono::milliseconds(5));
}

}  // namespace marvok::sim
