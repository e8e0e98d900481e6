// How many descriptors this process has open, for tests that check a call
// or a run leaves none behind (Linux: read from /proc).
#pragma once

#include <filesystem>
#include <iterator>

namespace marvok::test {

inline int open_descriptors()
{
    namespace fs = std::filesystem;
    // Less the descriptor the listing itself holds open.
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{})) - 1;
}

}  // namespace marvok::test
