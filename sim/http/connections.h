// Who holds the control API's connections, and who goes when they are all
// taken. A connection that has not yet carried an admitted request is the
// first to go, the oldest of them first, so that idle sockets cannot lock a
// token holder out; one client address holds at most its share.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>

namespace marvok::sim::http {

class Connections {
public:
    using Id = std::uint64_t;

    Connections(int most, int most_per_address) : most_(most), most_per_address_(most_per_address) {}

    // A newcomer from `address`: its id when it may stay (closing a held
    // connection not yet admitted to make room), nothing when it may not.
    std::optional<Id> arrive(const std::string& address);
    // How to close the connection when it is made to go; false when it has
    // been made to go already.
    bool attach(Id id, std::function<void()> close);
    // It carried an admitted request: it stays while it lives.
    void admitted(Id id);
    void left(Id id);

    int size() const { return static_cast<int>(held_.size()); }

private:
    struct Held {
        Id id;
        std::string address;
        bool admitted = false;
        std::function<void()> close;
    };
    using Iterator = std::list<Held>::iterator;

    Iterator find(Id id);
    // The oldest connection not yet admitted, of `address` when one is given.
    Iterator oldest_waiting(const std::string* address);
    void evict(Iterator held);

    int most_;
    int most_per_address_;
    Id next_ = 1;
    std::list<Held> held_;  // oldest first
};

}  // namespace marvok::sim::http
