// An address that never answers a connect, as an instrument that is switched
// off or cut off: a listener on ADDR:502 whose accept queue is full (one
// connection that nobody accepts, with a backlog of 0), so the kernel drops
// every further SYN and the connecting side waits for its own limit.
#pragma once

#include "loopback.h"

namespace marvok::test {

class UnansweredAddress {
public:
    // Throws std::runtime_error when it cannot be made, or when a connect
    // to it completes after all (a kernel that answers SYNs regardless).
    UnansweredAddress();
    ~UnansweredAddress();
    UnansweredAddress(const UnansweredAddress&) = delete;
    UnansweredAddress& operator=(const UnansweredAddress&) = delete;
    const Loopback& address() const { return address_; }

private:
    void release();

    Loopback address_;
    int listener_ = -1;
    int filler_ = -1;
};

}  // namespace marvok::test
