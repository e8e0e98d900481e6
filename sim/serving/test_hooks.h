// What only the in-process fixture uses: a script for the whole plant, taken
// by requests in arrival order across connections, and the log of every
// request. Serving looks at an atomic flag, not a lock, while neither is in
// use, which is always so in marvok-sim.
#pragma once

#include "sim/plant/behaviour.h"
#include "sim/serving/simulator.h"
#include "sim/system/sync.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace marvok::sim {

class TestHooks {
public:
    explicit TestHooks(bool log_requests) : log_requests_(log_requests) {}

    // Replaces the rest of the script.
    void script(std::vector<Step> steps);
    std::vector<Request> requests() const;

    // Logs the request, when logging, and takes the script's next step into
    // `step`; false when there is none.
    bool next(int connection, std::span<const std::uint8_t> frame, Step& step)
    {
        if (!log_requests_ && !has_script_.load(std::memory_order_relaxed))
            return false;
        return next_locked(connection, frame, step);
    }

private:
    bool next_locked(int connection, std::span<const std::uint8_t> frame, Step& step);

    const bool log_requests_;
    mutable Mutex mutex_;  // guards below
    std::deque<Step> script_;
    std::atomic<bool> has_script_{false};
    std::vector<Request> log_;
};

}  // namespace marvok::sim
