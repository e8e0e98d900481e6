// Something that answers, or does not, on a loopback address of its own:
// an in-process instrument, an address that refuses or never answers, or a
// small server of a test's own, held alike so that a table of cases can
// make any of them and a test only asks where it is.
#pragma once

#include <utility>

#include "loopback.h"

namespace marvok::test {

struct Served {
    virtual ~Served() = default;
    virtual const Loopback& address() const = 0;
};

template <class T>
struct Holding : Served {
    template <class... Args>
    explicit Holding(Args&&... args) : held(std::forward<Args>(args)...) {}
    const Loopback& address() const override { return held.address(); }
    T held;
};

}  // namespace marvok::test
