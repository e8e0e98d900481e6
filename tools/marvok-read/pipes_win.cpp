#include "pipes.h"

namespace marvok::read::pipes {

// Windows raises no signal for a closed pipe: the write simply fails.
void ignore_broken_pipe() {}

}  // namespace marvok::read::pipes
