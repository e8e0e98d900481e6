/*
 * The POSIX platform layer: SIGUSR1 is the status signal, error texts are the code's own message,
 * and prepare_process ignores SIGPIPE and raises the descriptor soft limit to the hard one.
 */
#include "sim/system/platform.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace marvok::sim::platform {

const bool has_status_signal = true;
const char* const how_to_stop = "SIGINT (Ctrl-C) or SIGTERM";

std::string error_text(const std::error_code& ec) { return ec.message(); }

Signals::Signals(asio::io_context& io, std::function<void()> stop, std::function<void()> status)
    : set_(io, SIGINT, SIGTERM, SIGUSR1), stop_(std::move(stop)), status_(std::move(status))
{
    wait();
}

void Signals::wait()
{
    set_.async_wait([this](const std::error_code& ec, int number) {
        if (ec)
            return;
        if (number == SIGUSR1) {
            status_();
            // Only SIGUSR1 re-arms the wait; after SIGINT, SIGTERM or an error, no further signal
            // is awaited.
            wait();
        } else {
            stop_();
        }
    });
}

std::size_t prepare_process()
{
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return SIZE_MAX;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If the raise fails, the old soft limit is kept and reported.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // An unlimited soft limit, or one too large for size_t, reports SIZE_MAX, as a failed
    // getrlimit does.
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > SIZE_MAX ? SIZE_MAX
                                                                         : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace marvok::sim::platform
