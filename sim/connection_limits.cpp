/*
 * Keeps the watched connections on a circular doubly linked list around the sentinel ends_, in the
 * order they were last moved to its tail. join adds an entry at the tail, and enter moves a listed
 * entry there with a new phase and time, so the front holds the longest quiet. sweep walks from
 * the front and closes entries whose phase time-out has run out. evict_one closes the front-most
 * entry that is not owed. size_ counts the entries on the list.
 */
#include "connection_limits.h"

#include <algorithm>

namespace marvok::sim {

void ConnectionWatch::link_last(Entry& entry)
{
    // The entry goes in just before the sentinel, that is, at the tail.
    entry.prev = ends_.prev;
    entry.next = &ends_;
    ends_.prev->next = &entry;
    ends_.prev = &entry;
}

void ConnectionWatch::unlink(Entry& entry)
{
    entry.prev->next = entry.next;
    entry.next->prev = entry.prev;
    // Both links are cleared, so the entry keeps no pointer into the list once it is off it.
    entry.prev = entry.next = nullptr;
}

void ConnectionWatch::join(Entry& entry, Clock::time_point now)
{
    entry.phase = Phase::idle;
    entry.since = now;
    // A listed entry only gets its phase and time reset; it is neither linked nor counted twice.
    if (entry.listed())
        return;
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
    entry.phase = phase;
    entry.since = now;
    // enter never adds an unlisted entry, and an entry already at the tail has nowhere to move.
    if (!entry.listed() || entry.next == &ends_)
        return;
    unlink(entry);
    link_last(entry);
}

bool ConnectionWatch::evict_one()
{
    // The walk starts at the oldest entry; owed entries are never evicted.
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
    // A time-out of zero means that phase never expires.
    case Phase::idle: return limits_.idle_timeout.count() > 0 && now - entry.since >= limits_.idle_timeout;
    case Phase::request: return limits_.request_timeout.count() > 0 && now - entry.since >= limits_.request_timeout;
    case Phase::owed: break;
    }
    return false;
}

void ConnectionWatch::sweep(Clock::time_point now)
{
    // The list runs from the longest quiet to the latest, so the walk stops at
    // the first connection too recent for the shorter time-out.
    auto shortest = Clock::duration::max();
    // With both time-outs zero, shortest stays at max, so the walk below stops at the first entry.
    for (const auto timeout : {limits_.idle_timeout, limits_.request_timeout})
        if (timeout.count() > 0)
            shortest = std::min<Clock::duration>(shortest, timeout);
    for (Entry* next = ends_.next; next != &ends_;) {
        Entry& entry = *next;
        // The next entry is taken first, because leave() clears this entry's links.
        next = entry.next;
        if (now - entry.since < shortest)
            break;
        if (expired(entry, now)) {
            leave(entry);
            entry.close();
        }
    }
}

ConnectionWatch::Clock::duration ConnectionWatch::sweep_interval() const
{
    // At most one second, a quarter of each active time-out and never under 5 ms: an idle time-out
    // of 2 s and a request time-out of 100 ms give 25 ms, while a 10 ms time-out gives 2.5 ms,
    // raised to 5 ms.
    Clock::duration interval = std::chrono::seconds(1);
    for (const auto timeout : {limits_.idle_timeout, limits_.request_timeout})
        if (timeout.count() > 0)
            interval = std::min<Clock::duration>(interval, timeout / 4);
    return std::max<Clock::duration>(interval, std::chrono::milliseconds(5));
}

}  // namespace marvok::sim
