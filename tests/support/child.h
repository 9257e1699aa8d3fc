// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Limits, confinement and other process-wide changes cannot be undone, so
// tests make them in a child process that reports back through its exit
// status.

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

// The exit status of a child, or 100 + the signal that ended it.
[[nodiscard]] inline int exit_code_of(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Runs body in a forked child; the result is body's return value (0 for a
// pass by convention) or 100 + the signal that ended the child.
template <class Body>
int in_child(Body body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_code_of(status);
}
