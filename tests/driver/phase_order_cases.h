// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Archives with one fault each, from each phase that can find one, and
// staging paths sound and unsound: every pair has one outcome, that of the
// earlier phase. The helper's end-to-end test and the run sequence's own test
// share the table.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/refusal.h"
#include "support/files.h"
#include "support/process.h"

inline std::string sample_archive() { return fixture_path("../../samples/sample.7z"); }

// A staging directory that the helper would admit, then given mode.
inline std::string with_mode(const scratch_dir& scratch, mode_t mode)
{
    const std::string path = make_staging(scratch);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
}

// A staging directory that the helper would admit but for the file name in it.
inline std::string holding(const scratch_dir& scratch, const char* name)
{
    const std::string path = make_staging(scratch);
    write_file(path + "/" + name, {});
    return path;
}

struct phase_order_archive {
    const char* name;
    std::function<std::string(const scratch_dir&)> make;
    refusal outcome; // with a sound staging directory
};

struct phase_order_staging {
    const char* name;
    std::function<std::string(const scratch_dir&)> make;
    bool sound;
};

inline const std::vector<phase_order_archive>& phase_order_archives()
{
    static const std::vector<phase_order_archive> rows = {
        {"sound", [](const scratch_dir&) { return sample_archive(); }, refusal::none},
        {"envelope fault",
         [](const scratch_dir& s) {
             write_file(s / "eight.bin", {'n', 'o', 't', ' ', 'a', 'n', 'y', '!'});
             return s / "eight.bin";
         },
         refusal::envelope},
        {"names fault", [](const scratch_dir&) { return fixture_path("encrypted_header.7z"); }, refusal::names},
        {"fault found during extraction",
         [](const scratch_dir&) { return fixture_path("extract/file_over_limit.7z"); }, refusal::size_limit},
    };
    return rows;
}

inline const std::vector<phase_order_staging>& phase_order_stagings()
{
    static const std::vector<phase_order_staging> rows = {
        {"sound", [](const scratch_dir& s) { return make_staging(s); }, true},
        {"missing", [](const scratch_dir& s) { return s / "absent"; }, false},
        {"mode 0755", [](const scratch_dir& s) { return with_mode(s, 0755); }, false},
        {"not empty", [](const scratch_dir& s) { return holding(s, "left-over"); }, false},
        {"regular file",
         [](const scratch_dir& s) {
             write_file(s / "file", {});
             return s / "file";
         },
         false},
        {"link to a private directory",
         [](const scratch_dir& s) {
             const std::string target = make_staging(s, "real");
             EXPECT_EQ(symlink(target.c_str(), (s / "link").c_str()), 0);
             return s / "link";
         },
         false},
    };
    return rows;
}

// The outcome of the pair: an archive fault found before staging is judged
// wins over any staging fault, a staging fault over any fault found during
// extraction.
inline refusal phase_order_outcome(const phase_order_archive& archive, const phase_order_staging& staging)
{
    const bool archive_decides = archive.outcome == refusal::envelope || archive.outcome == refusal::names;
    return archive_decides || staging.sound ? archive.outcome : refusal::staging;
}
