/*
 * Keeps the held connections in arrival order and decides, as each arrives, whether it stays,
 * closing the oldest connection not yet admitted when its address or the whole count is at its
 * limit. A caller takes an id from arrive(), hands over the close action with attach(), marks it
 * with admitted() and removes it with left().
 */
#include "sim/http/connections.h"

#include <algorithm>

namespace marvok::sim::http {

std::optional<Connections::Id> Connections::arrive(const std::string& address)
{
    const auto from_address = std::count_if(held_.begin(), held_.end(),
                                            [&](const Held& held) { return held.address == address; });
    // The address's share is checked first: evicting one of its own also lowers the total, often
    // letting the second check pass.
    if (from_address >= most_per_address_) {
        const auto victim = oldest_waiting(&address);
        if (victim == held_.end())
            return std::nullopt;
        evict(victim);
    }
    if (size() >= most_) {
        const auto victim = oldest_waiting(nullptr);
        if (victim == held_.end())
            return std::nullopt;
        evict(victim);
    }
    held_.push_back({next_, address, false, {}});
    // Ids start at 1 and are never reused.
    return next_++;
}

bool Connections::attach(Id id, std::function<void()> close)
{
    const auto held = find(id);
    if (held == held_.end())
        return false;
    held->close = std::move(close);
    return true;
}

void Connections::admitted(Id id)
{
    if (const auto held = find(id); held != held_.end())
        held->admitted = true;
}

void Connections::left(Id id)
{
    if (const auto held = find(id); held != held_.end())
        held_.erase(held);
}

Connections::Iterator Connections::find(Id id)
{
    return std::find_if(held_.begin(), held_.end(), [id](const Held& held) { return held.id == id; });
}

Connections::Iterator Connections::oldest_waiting(const std::string* address)
{
    return std::find_if(held_.begin(), held_.end(), [address](const Held& held) {
        return !held.admitted && (!address || held.address == *address);
    });
}

void Connections::evict(Iterator held)
{
    // Off the books first: closing wakes its session, which will find
    // itself gone.
    auto close = std::move(held->close);
    held_.erase(held);
    if (close)
        close();
}

}  // namespace marvok::sim::http
