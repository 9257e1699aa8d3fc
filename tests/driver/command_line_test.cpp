// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The helper binary end to end: command line, snapshot admission and staging
// admission, each case with its exact streams and exit status.

#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "driver/phase_order_cases.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

// Runs the helper as a child process and compares its exit status, standard output and standard
// error with the exact text expected. A refusal is matched against one of the sentences below, so
// the sentence tells which phase said no. The admission suites vary one input and keep the other
// valid; the phase order test then varies both at once. Staging lies in a scratch directory of the
// test's own, so cases cannot leave files for one another.
const std::string usage = refusal_line(refusal::usage);
const std::string input = refusal_line(refusal::input);
const std::string envelope = refusal_line(refusal::envelope);
const std::string staging_sentence = refusal_line(refusal::staging);
const std::string sample_summary = "{\"version\":1,\"entries\":3,\"files\":2,\"bytes\":8}\n";

// Status and signal are checked apart, so a helper that crashed cannot be taken for one that
// refused.
void expect_refusal(const helper_run& run, const std::string& sentence)
{
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, sentence);
    EXPECT_EQ(run.out, "");
}

TEST(CommandLine, AnythingButTheExactSwitchAndTwoPathsIsUsage)
{
    scratch_dir scratch;
    const std::string staging = make_staging(scratch);
    const std::string archive = sample_archive();
    // The first four rows vary the number of arguments: 0, 1, 2 and 4 where 3 are wanted. The
    // other five pass 3 and vary only the switch: letter case, a trailing `=`, one letter more, no
    // dashes, an empty string. A comparison by prefix would let `--extractx` through.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--extract"},
        {"--extract", archive},
        {"--extract", archive, staging, "extra"},
        {"--Extract", archive, staging},
        {"--extract=", archive, staging},
        {"--extractx", archive, staging},
        {"extract", archive, staging},
        {"", archive, staging},
    };
    for (const auto& arguments : wrong) {
        SCOPED_TRACE(arguments.empty() ? std::string("(none)") : arguments[0]);
        expect_refusal(run_helper(arguments), usage);
    }
    // Nothing was opened, so nothing was created.
    EXPECT_TRUE(tree_of(staging).empty());
}

struct snapshot_case {
    const char* name;
    // Makes the snapshot at path (inside a scratch directory).
    std::function<void(const std::string& path)> make;
    std::string sentence;

    friend void PrintTo(const snapshot_case& row, std::ostream* out) { *out << row.name; }
};

// The file reads as zeros, so it does not begin with an archive signature. A failed ASSERT in here
// ends only this function: the calling test is marked as failed but goes on.
void sized_file(const std::string& path, off_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0); // sparse: costs no disk
    close(fd);
}

class SnapshotAdmission : public ::testing::TestWithParam<snapshot_case> {};

TEST_P(SnapshotAdmission, RefusesAllButOneRegularFileOfAdmittedSize)
{
    const snapshot_case& c = GetParam();
    scratch_dir scratch;
    const std::string snapshot = scratch / "snapshot";
    c.make(snapshot);
    const std::string staging = make_staging(scratch);
    expect_refusal(run_extract(snapshot, staging), c.sentence);
    EXPECT_TRUE(tree_of(staging).empty());
}

// The sentence shows whether a size was admitted. Files of 1, 7 and 268,435,456 bytes get past
// admission and draw the envelope sentence, since zeros are no archive; 0 and 268,435,457 bytes
// draw the input sentence, which fixes both ends of the range. The symlink points to the valid
// sample, so the link itself is the reason to refuse. The last lambda supplies the test names,
// which must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotAdmission,
    ::testing::Values(
        snapshot_case{"missing", [](const std::string&) {}, input},
        snapshot_case{"symlink_to_archive",
                      [](const std::string& path) { ASSERT_EQ(symlink(sample_archive().c_str(), path.c_str()), 0); },
                      input},
        snapshot_case{"directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, input},
        // Opening a FIFO without a writer must not wait; a hang fails by timeout.
        snapshot_case{"fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, input},
        snapshot_case{"empty", [](const std::string& path) { sized_file(path, 0); }, input},
        // Admitted but too short for any signature: the next phase refuses.
        snapshot_case{"one_byte", [](const std::string& path) { sized_file(path, 1); }, envelope},
        snapshot_case{"seven_bytes", [](const std::string& path) { sized_file(path, 7); }, envelope},
        snapshot_case{"largest_admitted", [](const std::string& path) { sized_file(path, 268'435'456); }, envelope},
        snapshot_case{"one_byte_too_large", [](const std::string& path) { sized_file(path, 268'435'457); }, input}),
    [](const auto& row) { return std::string(row.param.name); });

struct staging_case {
    const char* name;
    // Prepares the staging path inside the scratch directory and returns it.
    std::function<std::string(const scratch_dir&)> make;
    bool admitted;

    friend void PrintTo(const staging_case& row, std::ostream* out) { *out << row.name; }
};

class StagingAdmission : public ::testing::TestWithParam<staging_case> {};

TEST_P(StagingAdmission, OnlyANewPrivateEmptyDirectoryOfTheCaller)
{
    const staging_case& c = GetParam();
    scratch_dir scratch;
    const std::string staging = c.make(scratch);
    struct stat before{};
    // lstat does not follow links, so the link row records the link itself and not the directory
    // behind it.
    const bool existed = lstat(staging.c_str(), &before) == 0;
    const helper_run run = run_extract(sample_archive(), staging);
    if (c.admitted) {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, sample_summary);
        return;
    }
    expect_refusal(run, staging_sentence);
    // A refused staging path is left exactly as it was.
    struct stat after{};
    // For `missing` both calls must fail: a refusal must not create the directory.
    EXPECT_EQ(lstat(staging.c_str(), &after) == 0, existed);
    if (existed) {
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
    }
}

// Sticky and setgid bits on top of 0700 are accepted, while the permission bits must be 0700
// exactly: 0701 has one bit too many and 0600 one too few. The dotted names show that only `.` and
// `..` may be passed over when looking for contents; skipping by a leading dot would miss
// `.hidden`. The linked directory is of the kind the first row accepts, so the link decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, StagingAdmission,
    ::testing::Values(
        staging_case{"private_empty", [](const scratch_dir& s) { return make_staging(s); }, true},
        staging_case{"sticky_bit", [](const scratch_dir& s) { return with_mode(s, 01700); }, true},
        staging_case{"setgid_bit", [](const scratch_dir& s) { return with_mode(s, 02700); }, true},
        staging_case{"missing", [](const scratch_dir& s) { return s / "absent"; }, false},
        staging_case{"mode_0750", [](const scratch_dir& s) { return with_mode(s, 0750); }, false},
        staging_case{"mode_0600", [](const scratch_dir& s) { return with_mode(s, 0600); }, false},
        staging_case{"mode_0701", [](const scratch_dir& s) { return with_mode(s, 0701); }, false},
        staging_case{"mode_0755", [](const scratch_dir& s) { return with_mode(s, 0755); }, false},
        staging_case{"hidden_file", [](const scratch_dir& s) { return holding(s, ".hidden"); }, false},
        staging_case{"three_dots", [](const scratch_dir& s) { return holding(s, "..."); }, false},
        staging_case{"dots_and_letter", [](const scratch_dir& s) { return holding(s, "..a"); }, false},
        staging_case{"regular_file",
                     [](const scratch_dir& s) {
                         write_file(s / "file", {});
                         return s / "file";
                     },
                     false},
        staging_case{"link_to_private_directory",
                     [](const scratch_dir& s) {
                         const std::string target = make_staging(s, "real");
                         // EXPECT, since ASSERT returns without a value and this lambda has to
                         // return a string.
                         EXPECT_EQ(symlink(target.c_str(), (s / "link").c_str()), 0);
                         return s / "link";
                     },
                     false}),
    [](const auto& row) { return std::string(row.param.name); });

// The parameterised suite is registered as `Cases/StagingAdmission`, so this plain TEST does not
// clash with it. The mode asked for is met, which leaves the owner as the reason to refuse.
TEST(StagingAdmission, ForeignOwnerIsRefusedEvenWithMode0700)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the directory away";
    scratch_dir scratch;
    const std::string staging = make_staging(scratch);
    ASSERT_EQ(chown(staging.c_str(), 12345, 12345), 0);
    expect_refusal(run_extract(sample_archive(), staging), staging_sentence);
    EXPECT_TRUE(tree_of(staging).empty());
}

// The confinement is in force before the archive is parsed, and so staging
// is opened first; it is still judged only after the archive. Every pair of
// an archive fault and a staging fault gives the sentence of the earlier
// phase, as before: an archive fault wins over any staging fault, a staging
// fault over any fault found during extraction.
TEST(PhaseOrder, ArchiveFaultsWinOverStagingFaultsAndStagingOverExtraction)
{
    const std::string names = refusal_line(refusal::names);
    const std::string size_limit = refusal_line(refusal::size_limit);
    // An outcome without a case here yields an empty string, which the assertion in the loop turns
    // into a failure.
    const auto sentence_of = [&](refusal outcome) {
        switch (outcome) {
        case refusal::envelope: return envelope;
        case refusal::names: return names;
        case refusal::staging: return staging_sentence;
        case refusal::size_limit: return size_limit;
        default: return std::string();
        }
    };
    for (const phase_order_archive& a : phase_order_archives()) {
        for (const phase_order_staging& st : phase_order_stagings()) {
            SCOPED_TRACE(std::string(a.name) + " with staging " + st.name);
            // Each pair gets a fresh directory: staging filled or spoiled by one pair must not
            // reach the next.
            scratch_dir scratch;
            const std::string archive = a.make(scratch);
            const std::string staging = st.make(scratch);
            const helper_run run = run_extract(archive, staging);
            const refusal outcome = phase_order_outcome(a, st);
            if (outcome == refusal::none) {
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.out, sample_summary);
                EXPECT_EQ(run.err, "");
            } else {
                ASSERT_FALSE(sentence_of(outcome).empty());
                expect_refusal(run, sentence_of(outcome));
            }
        }
    }
}

// A summary that cannot be written is not a success: standard output on
// /dev/full fails the flush with ENOSPC, and the run ends with status 4,
// which is neither success nor a refusal, and no sentence.
TEST(Summary, LostSummaryEndsWithStatusFourAndNoSentence)
{
    // `file` is the control: the same launch with an ordinary output file must succeed, so status
    // 4 can be put down to the destination. It is a marker, swapped for a scratch path below.
    for (const char* out : {"/dev/full", "file"}) {
        SCOPED_TRACE(out);
        scratch_dir scratch;
        const std::string staging = make_staging(scratch);
        const std::string out_path = std::string(out) == "file" ? scratch / "out" : std::string(out);
        const std::string err_path = scratch / "err";
        const std::string archive = sample_archive();
        // Pending stdio output is written before the fork, so the child does not start with a copy
        // of it.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // dup2 makes descriptors 1 and 2 without the close-on-exec flag, so they outlive execl
            // while the originals close.
            const int to = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Exit codes 120 and 121 match neither 0 nor 4, so a failed setup or execl shows up as
            // a wrong status.
            if (to < 0 || err < 0 || dup2(to, 1) != 1 || dup2(err, 2) != 2)
                _exit(120);
            execl(helper_path().c_str(), "velmora-archive-helper", "--extract", archive.c_str(), staging.c_str(),
                  static_cast<char*>(nullptr));
            _exit(121);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(read_text(err_path), "");
        if (std::string(out) == "file") {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(read_text(out_path), sample_summary);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 4);
        }
    }
}

} // namespace
