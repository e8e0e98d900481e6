/*
 * Starts a child process with posix_spawnp, searching PATH for argv[0]. Standard input reads
 * /dev/null, standard output and error go where each SpawnOutput says, and every other descriptor
 * is closed in the child. SIGPIPE is reset to its default action, and the child's environment is
 * this process's own followed by env. Returns the child's pid, or throws std::runtime_error if it
 * cannot start.
 */
#include "launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace marvok::test {

namespace {

// A descriptor wins over a path; with neither, the stream is left as the parent has it. A path is
// created or truncated with mode 0600.
void direct(posix_spawn_file_actions_t& actions, const SpawnOutput& output, int stream)
{
    if (output.fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, output.fd, stream);
    else if (!output.path.empty())
        posix_spawn_file_actions_addopen(&actions, stream, output.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

}  // namespace

pid_t spawn_child(const std::vector<std::string>& argv, const SpawnOutput& out, const SpawnOutput& err,
                  const std::vector<std::string>& env)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    direct(actions, out, 1);
    direct(actions, err, 2);
    // File actions run in order, so a dup2 from a descriptor of 3 or more happens before this
    // closes the original.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal this process ignores would stay ignored across exec; naming SIGPIPE here resets it
    // in the child.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy)
        args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, hence strerror(rc). The
    // strings behind args and envp live until this function returns.
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
    return pid;
}

}  // namespace marvok::test
