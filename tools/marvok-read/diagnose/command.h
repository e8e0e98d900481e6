// The --diagnose run of marvok-read: the diagnosis of the one ADDRESS, as
// text or JSON on stdout, the plant file when asked for, and the exit code
// of the library's read (as a plain read of the instrument would give).
#pragma once

#include "options.h"

#include <functional>

namespace marvok::read::diagnose {

// `read` calls the measurement's export with the address' parts.
int run(const Options& options, const std::function<double()>& read);

}  // namespace marvok::read::diagnose
