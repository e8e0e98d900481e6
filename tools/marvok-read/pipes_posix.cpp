/*
 * Ignores SIGPIPE so writes to a closed pipe fail with EPIPE.
 */
#include "pipes.h"

#include <csignal>

namespace marvok::read::pipes {

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace marvok::read::pipes
