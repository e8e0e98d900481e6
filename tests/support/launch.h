// The one way the tests start a child program: posix_spawn with stdin on
// /dev/null, stdout and stderr where the caller says, no other descriptor
// of the test's (an in-process instrument's listener inherited by a child
// would keep answering connects after the instrument has stopped), and
// SIGPIPE at its default whatever the test runner set, so that only the
// program itself can keep a closed pipe from ending it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace marvok::test {

struct SpawnOutput {
    int fd = -1;       // dup'd onto the stream, when >= 0
    std::string path;  // else a file made or emptied for it, when not empty
};

// argv[0] is the program's path (or a name looked up on PATH). `env` entries
// ("NAME=value") are added to this process's environment. Throws
// std::runtime_error when the program cannot be started.
pid_t spawn_child(const std::vector<std::string>& argv, const SpawnOutput& out, const SpawnOutput& err,
                  const std::vector<std::string>& env = {});

}  // namespace marvok::test
