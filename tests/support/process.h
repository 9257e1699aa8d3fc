// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// What one run of a program left behind.
struct program_run {
    int status = -1;    // exit status, or -1 when the process did not exit normally
    int signal = 0;     // terminating signal, if any
    std::string out;    // everything written to standard output
    std::string err;    // everything written to standard error
};

using helper_run = program_run;

// Starts argv[0] (a path) with the given arguments and exactly the given
// environment ("NAME=value" strings), standard input from /dev/null and
// standard output and error on out and err; the caller collects or waits.
// -1 when it could not be started.
pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int out,
                    int err);

// Reads both read ends (either may be -1) until each reaches its end or
// fails, closes them, then waits for pid: what it wrote and how it ended.
program_run collect(pid_t pid, int out_fd, int err_fd);

// Runs argv[0] (a path) with the given arguments and exactly the given
// environment ("NAME=value" strings), standard input from /dev/null.
program_run run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});

// Runs the built helper with the given arguments (argv[0] is supplied) in
// this process's own environment.
helper_run run_helper(const std::vector<std::string>& arguments);

// Runs the helper as `--extract snapshot staging`.
helper_run run_extract(const std::string& snapshot, const std::string& staging);

// Path of the built helper.
std::string helper_path();

// Path of a committed fixture under tests/fixtures.
std::string fixture_path(const std::string& name);
