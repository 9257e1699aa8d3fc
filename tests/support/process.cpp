// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "support/process.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Launches child programs with posix_spawn and gathers their output and how they ended. The run
// functions share one path: two pipes are made, the child gets the write ends, and collect drains
// the read ends before it reaps the child. start_program stops after the spawn, leaving the
// descriptors and the child to its caller.
extern char** environ;

namespace {

// Both streams are polled together: reading one to its end first could deadlock with a child
// blocked on the other's full pipe.
void drain(int out_fd, int err_fd, std::string& out, std::string& err)
{
    // poll passes over negative descriptors.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = (out_fd >= 0) + (err_fd >= 0);
    char buffer[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a closed write end may show up as
            // POLLHUP alone, and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // An interrupted read keeps the descriptor for the next round; end of file or
                // another error retires it.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// Takes words by value because argv needs writable pointers, which point into this copy until
// posix_spawn returns.
pid_t spawn(std::vector<std::string> words, char* const* envp, int out, int err)
{
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates on 1 and 2 lose close-on-exec, so they survive into the program while the
    // O_CLOEXEC originals do not.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Spawns argv with envp and collects both streams and the exit status.
program_run spawn_and_collect(std::vector<std::string> words, char* const* envp)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = spawn(std::move(words), envp, out_pipe[1], err_pipe[1]);
    // The parent's write ends must go first, or drain would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return {};
    }
    return collect(pid, out_pipe[0], err_pipe[0]);
}

// The environment's strings as the array posix_spawn takes; valid while variables lives.
std::vector<char*> environment_of(std::vector<std::string>& variables)
{
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    return envp;
}

} // namespace

program_run collect(pid_t pid, int out_fd, int err_fd)
{
    program_run result;
    drain(out_fd, err_fd, result.out, result.err);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // Exit code 3 gives status 3 and signal 0; death by SIGKILL leaves status -1 and sets signal
    // 9.
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        result.signal = WTERMSIG(wait_status);
    return result;
}

pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int out,
                    int err)
{
    // A mutable copy, since envp holds char* into these strings; it must outlive the spawn.
    std::vector<std::string> variables = environment;
    const std::vector<char*> envp = environment_of(variables);
    return spawn(argv, envp.data(), out, err);
}

program_run run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    std::vector<std::string> variables = environment;
    const std::vector<char*> envp = environment_of(variables);
    return spawn_and_collect(argv, envp.data());
}

helper_run run_helper(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words{VELMORA_HELPER_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return spawn_and_collect(std::move(words), environ);
}

helper_run run_extract(const std::string& snapshot, const std::string& staging)
{
    return run_helper({"--extract", snapshot, staging});
}

std::string helper_path()
{
    return VELMORA_HELPER_PATH;
}

std::string fixture_path(const std::string& name)
{
    return std::string(VELMORA_FIXTURE_DIR) + "/" + name;
}
