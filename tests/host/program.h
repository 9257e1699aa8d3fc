#pragma once

#include <string>
#include <vector>

// What one run of a program left behind.
struct program_run {
    int status = -1;    // exit status, or -1 when the process did not exit normally
    int signal = 0;     // terminating signal, if any
    std::string out;    // everything written to standard output
    std::string err;    // everything written to standard error
};

// Runs argv[0] with the given arguments and exactly the given environment
// ("NAME=value" strings), standard input from /dev/null.
program_run run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});

// Built programs.
inline const char* extract_program() { return VELMORA_EXTRACT_PATH; }
inline const char* real_helper() { return VELMORA_REAL_HELPER_PATH; }
inline const char* fake_helper() { return VELMORA_FAKE_HELPER_PATH; }

// Names directly below a directory, sorted; "." and ".." left out.
std::vector<std::string> names_in(const std::string& directory);
