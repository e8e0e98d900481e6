/*
 * Runs a program to its end under a time limit and collects its stdout and stderr through two
 * pipes. spawn_child puts the write ends on the child's streams, and the parent closes its own
 * copies so that reads can reach end of file. The loop then alternates a non-blocking waitpid with
 * a short poll of both read ends until the child has exited and the pipes have nothing more.
 */
#include "process.h"

#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace marvok::test {

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::vector<std::string>& env)
{
    using clock = std::chrono::steady_clock;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    const auto start = clock::now();
    pid_t pid = -1;
    try {
        pid = spawn_child(argv, {out_pipe[1], {}}, {err_pipe[1], {}}, env);
    } catch (...) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        throw;
    }
    // Without these closes, the parent's own write ends would hold the pipes open and reads would
    // never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);

    // Read until the child has exited and its pipes are drained. A grandchild
    // (wineserver, say) may hold the pipes open for longer, so the child's
    // exit, not the pipes' end, finishes the run.
    ProcessResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int status = 0;
    bool exited = false;
    for (;;) {
        if (!exited) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            exited = done == pid;
        }
        const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      clock::now() - start);
        if (!exited && left.count() <= 0) {
            result.timed_out = true;
            // Past the limit the child is killed and reaped at once, and waitpid is retried when a
            // signal interrupts it.
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            exited = true;
        }
        // Before the exit, poll waits at most 20 ms so that waitpid is checked again soon; with 7
        // ms left it waits 7. After the exit it does not wait at all, so only what is already in
        // the pipes is read, and the first empty poll ends the run.
        const int wait_ms = exited ? 0 : static_cast<int>(std::min<long long>(left.count(), 20));
        const int ready = poll(fds, 2, wait_ms);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0) {
            if (exited)
                break;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file or a read error retires that stream; poll skips a negative
                // descriptor from then on.
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (fds[0].fd < 0 && fds[1].fd < 0 && exited)
            break;
    }
    for (auto& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    if (!exited)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }

    result.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
    // For a child that timed out or was ended by a signal, exit_code keeps the value ProcessResult
    // gave it.
    if (!result.timed_out && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace marvok::test
