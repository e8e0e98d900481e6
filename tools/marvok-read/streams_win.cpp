#include "streams.h"

namespace marvok::read::streams {

// Windows raises no signal for a closed pipe, the write simply fails, and
// its sockets are handles that never take a stream's number.
void prepare() {}

}  // namespace marvok::read::streams
