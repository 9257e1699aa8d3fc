// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "host/program.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Lists a directory's names in a fixed order and starts one program with the streams, variables
// and working directory its caller chose. The spawning side builds null-terminated argument and
// environment arrays, wires descriptors 0 to 2, and passes the pid and the pipes' read ends to
// collect for the result. A directory that cannot be opened, pipes that cannot be made and a
// program that cannot be started are thrown as std::runtime_error.
std::vector<std::string> names_in(const std::string& directory)
{
    DIR* stream = opendir(directory.c_str());
    if (stream == nullptr)
        throw std::runtime_error("cannot list " + directory);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// argv must hold at least the program's path: with no words, args[0] would be the closing null
// pointer. The path is used as given, without a PATH search.
program_run run_with(const std::vector<std::string>& argv, const spawn_setup& setup)
{
    // A pair left at -1 was not needed, and the closing loops below skip it. Close-on-exec keeps
    // the pipe ends themselves out of the program, while the copies dup2 makes on 1 and 2 stay
    // open there.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if ((setup.out < 0 && pipe2(out_pipe, O_CLOEXEC) != 0) || (setup.err < 0 && pipe2(err_pipe, O_CLOEXEC) != 0))
        throw std::runtime_error("cannot make pipes");
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    std::vector<std::string> variables = setup.environment;
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (setup.in >= 0)
        posix_spawn_file_actions_adddup2(&actions, setup.in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, setup.out >= 0 ? setup.out : out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, setup.err >= 0 ? setup.err : err_pipe[1], 2);
    if (!setup.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, setup.directory.c_str());
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The write ends must be closed here before anything is read: while this process held one, its
    // pipe would not reach end of file.
    for (const int fd : {out_pipe[1], err_pipe[1]}) {
        if (fd >= 0)
            close(fd);
    }
    if (spawned != 0) {
        for (const int fd : {out_pipe[0], err_pipe[0]}) {
            if (fd >= 0)
                close(fd);
        }
        throw std::runtime_error("cannot start " + argv[0]);
    }
    if (setup.while_running)
        setup.while_running(pid);

    return collect(pid, out_pipe[0], err_pipe[0]);
}
