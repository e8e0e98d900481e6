/*
 * Runs a server program as a child with its stdout and stderr on pipes, so a test can read either
 * a line at a time or whole, with every read bounded by a deadline. Each stream keeps its own
 * buffer, so bytes read past a line end wait for the next line or for drain. The pid is cleared
 * once waitpid has reaped the child. After that, exit_status, kill_and_wait and the destructor
 * return without waiting, and signal sends nothing.
 */
#include "sim_program.h"

#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace marvok::test {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Makes one read of at most 4096 bytes once poll reports data, retrying on EINTR. It returns false
// when the deadline has passed, the fd is negative, the stream has ended or an error occurred.
bool read_some(int fd, std::string& buffer, clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
        if (left.count() <= 0 || fd < 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[4096];
        const auto got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

}  // namespace

RunningProgram::RunningProgram(const std::vector<std::string>& argv)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (pipe2(err, O_CLOEXEC) != 0) {
        // errno is saved before the closes, since they may change it.
        const int error = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(error));
    }
    try {
        pid_ = spawn_child(argv, {out[1], {}}, {err[1], {}});
    } catch (...) {
        for (int fd : out)
            ::close(fd);
        for (int fd : err)
            ::close(fd);
        throw;
    }
    ::close(out[1]);
    ::close(err[1]);
    out_.fd = out[0];
    err_.fd = err[0];
}

RunningProgram::~RunningProgram()
{
    // The child is killed and reaped before its pipes are closed.
    kill_and_wait(std::chrono::seconds(10));
    ::close(out_.fd);
    ::close(err_.fd);
}

std::optional<std::string> RunningProgram::next_line(Stream& stream, milliseconds within)
{
    const auto deadline = clock::now() + within;
    for (;;) {
        // A line already in the buffer is returned without reading; a buffer holding "ok\r\nnext"
        // gives "ok" and keeps "next".
        if (const auto end = stream.buffer.find('\n'); end != std::string::npos) {
            auto text = stream.buffer.substr(0, end);
            stream.buffer.erase(0, end + 1);
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            return text;
        }
        if (!read_some(stream.fd, stream.buffer, deadline))
            return std::nullopt;
    }
}

std::string RunningProgram::drain(Stream& stream, milliseconds within)
{
    const auto deadline = clock::now() + within;
    while (read_some(stream.fd, stream.buffer, deadline)) {
    }
    // Returns everything buffered, whole lines or not, and leaves the buffer empty.
    return std::exchange(stream.buffer, {});
}

std::optional<std::string> RunningProgram::line(milliseconds within) { return next_line(out_, within); }
std::optional<std::string> RunningProgram::error_line(milliseconds within) { return next_line(err_, within); }
std::string RunningProgram::rest_of_stdout(milliseconds within) { return drain(out_, within); }
std::string RunningProgram::stderr_text(milliseconds within) { return drain(err_, within); }

std::optional<int> RunningProgram::exit_status(milliseconds within)
{
    if (pid_ <= 0)
        return std::nullopt;
    const auto deadline = clock::now() + within;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A death by signal is reported negated, so SIGKILL gives -9.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        if (clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

void RunningProgram::signal(int number)
{
    if (pid_ > 0)
        ::kill(pid_, number);
}

bool RunningProgram::kill_and_wait(milliseconds within)
{
    // A child that was already reaped counts as gone.
    if (pid_ <= 0)
        return true;
    ::kill(pid_, SIGKILL);
    return exit_status(within).has_value();
}

}  // namespace marvok::test
