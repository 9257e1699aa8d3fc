#pragma once

#include <string>
#include <vector>

// What one run of the helper binary left behind.
struct helper_run {
    int status = -1;    // exit status, or -1 when the process did not exit normally
    int signal = 0;     // terminating signal, if any
    std::string out;    // everything written to standard output
    std::string err;    // everything written to standard error
};

// Runs the built helper with the given arguments (argv[0] is supplied).
helper_run run_helper(const std::vector<std::string>& arguments);

// Runs the helper as `--extract snapshot staging`.
helper_run run_extract(const std::string& snapshot, const std::string& staging);

// Path of a committed fixture under tests/fixtures.
std::string fixture_path(const std::string& name);
