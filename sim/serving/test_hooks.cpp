/*
 * Keeps the fixture's script and request log under one mutex; has_script_ mirrors whether steps
 * remain, so next() can skip the lock when nothing is logged and nothing is scripted.
 */
#include "sim/serving/test_hooks.h"

#include <chrono>
#include <iterator>

namespace marvok::sim {

void TestHooks::script(std::vector<Step> steps)
{
    Lock lock(mutex_);
    script_.assign(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
    has_script_.store(!script_.empty());
}

std::vector<Request> TestHooks::requests() const
{
    Lock lock(mutex_);
    return log_;
}

bool TestHooks::next_locked(int connection, std::span<const std::uint8_t> frame, Step& step)
{
    Lock lock(mutex_);
    if (log_requests_)
        log_.push_back({connection, {frame.begin(), frame.end()}, std::chrono::steady_clock::now()});
    if (script_.empty())
        return false;
    // Steps leave from the front, so the n-th request to get here takes the n-th remaining step.
    step = std::move(script_.front());
    script_.pop_front();
    has_script_.store(!script_.empty(), std::memory_order_relaxed);
    return true;
}

}  // namespace marvok::sim
