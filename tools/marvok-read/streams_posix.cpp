#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace marvok::read::streams {

void prepare()
{
    std::signal(SIGPIPE, SIG_IGN);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Read-only: a write to it fails with EBADF as to a closed stream.
        // open() takes the lowest free number, which is this one.
        const int held = open("/dev/null", O_RDONLY);
        if (held != fd && held >= 0)
            close(held);
    }
}

}  // namespace marvok::read::streams
