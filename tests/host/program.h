// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/process.h"

// Built programs.
inline const char* extract_program() { return VELMORA_EXTRACT_PATH; }
inline const char* real_helper() { return VELMORA_REAL_HELPER_PATH; }
inline const char* fake_helper() { return VELMORA_FAKE_HELPER_PATH; }

// Names directly below a directory, sorted; "." and ".." left out.
std::vector<std::string> names_in(const std::string& directory);

// How run_with sets up the program it runs.
struct spawn_setup {
    std::vector<std::string> environment; // "NAME=value", exactly these
    std::string directory;                // working directory; empty: this one
    int in = -1;                          // standard input; -1: /dev/null
    int out = -1;                         // standard output; -1: a pipe, collected
    int err = -1;                         // standard error; -1: a pipe, collected
    // Called with the child's pid once it runs, before its output is read.
    std::function<void(int)> while_running;
};

// Runs argv[0] (a path) as set up; standard input from /dev/null unless set.
program_run run_with(const std::vector<std::string>& argv, const spawn_setup& setup);
