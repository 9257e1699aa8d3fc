// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// extract_to when a system call it needs fails: refused to it (and to the
// helper it starts) by a seccomp filter set in a child process. Each is a
// local failure, answered as such with the refused call's own error, and
// leaves nothing beside DESTINATION; the twin with nothing refused extracts.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "host/host.h"
#include "host/program.h"
#include "support/child.h"
#include "support/failing_call.h"
#include "support/files.h"
#include "support/process.h"

namespace {

struct refused_call {
    const char* name;
    long nr; // -1: nothing refused
    velmora::status outcome;
    int argument_index = -1; // refused only with this argument (refuse_system_call)
    std::uint32_t argument = 0;
    // The archive open for writing meanwhile, so that it takes no lease and
    // is copied into the work directory.
    bool copied = false;
    friend void PrintTo(const refused_call& row, std::ostream* out) { *out << row.name; }
};

const refused_call refused_calls[] = {
    {"nothing_refused", -1, velmora::status::extracted},
    // The work directory's unpredictable name.
    {"random_source", SYS_getrandom, velmora::status::system_error},
    // The pipes that carry the helper's two streams.
    {"pipes", SYS_pipe2, velmora::status::system_error},
    // Making the work directory.
    {"directories", SYS_mkdirat, velmora::status::system_error},
    // The work directory just made, made exactly 0700, then locked: it goes
    // again when either fails.
    {"modes", SYS_fchmod, velmora::status::system_error},
    {"locks", SYS_flock, velmora::status::system_error},
    {"lock_creation", SYS_openat, velmora::status::system_error, 2,
     static_cast<std::uint32_t>(O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC)},
    // The archive's copy: the snapshot's creation, and the reads of the
    // archive (the first reads after admission; the helper's own are
    // positional).
    {"snapshot_creation", SYS_openat, velmora::status::system_error, 2,
     static_cast<std::uint32_t>(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC), true},
    {"archive_reads", SYS_read, velmora::status::system_error, -1, 0, true},
    // Waiting on the helper's two streams.
    {"polls", SYS_poll, velmora::status::system_error},
    // The subreaper setting for the run (its reading goes through).
    {"subreaper", SYS_prctl, velmora::status::system_error, 0, PR_SET_CHILD_SUBREAPER},
};

class RefusedCall : public ::testing::TestWithParam<refused_call> {};

TEST_P(RefusedCall, IsALocalFailureThatLeavesNothing)
{
    const refused_call& c = GetParam();
    scratch_dir inputs;
    scratch_dir outputs;
    write_file(inputs / "nested.7z", read_file(fixture_path("extract/nested.7z")));
    const int child = in_child([&] {
        const int writer = c.copied ? open((inputs / "nested.7z").c_str(), O_WRONLY | O_CLOEXEC) : 0;
        if (writer < 0 || (c.nr >= 0 && !refuse_system_call(c.nr, EPERM, c.argument_index, c.argument)))
            return 3;
        velmora::helper_options options;
        options.helper = real_helper();
        const velmora::result r = velmora::extract_to(options, inputs / "nested.7z", outputs / "out");
        if (r.outcome != c.outcome || (c.nr >= 0 && r.error != EPERM))
            return 1;
        const bool promoted = names_in(outputs.path()) == std::vector<std::string>{"out"};
        const bool nothing_left = names_in(outputs.path()).empty();
        return (c.outcome == velmora::status::extracted ? promoted : nothing_left) ? 0 : 2;
    });
    EXPECT_EQ(child, 0) << "1: another outcome or error, 2: another directory than expected";
}

INSTANTIATE_TEST_SUITE_P(Host, RefusedCall, ::testing::ValuesIn(refused_calls),
                         [](const auto& row) { return std::string(row.param.name); });

// When the files of the run cannot be removed (here the copied snapshot,
// after the tree was put in place), neither can the work directory: the
// tree is taken back into it, and the run fails with the refused call's
// error. What is left there holds a free lock file for a later run.
TEST(RefusedRemoval, TakesTheTreeBackAndFailsWithTheRemovalsError)
{
    scratch_dir inputs;
    scratch_dir outputs;
    write_file(inputs / "nested.7z", read_file(fixture_path("extract/nested.7z")));
    const int child = in_child([&] {
        // Open for writing: no lease, so the archive is copied.
        if (open((inputs / "nested.7z").c_str(), O_WRONLY | O_CLOEXEC) < 0 || !refuse_system_call(SYS_unlinkat, EPERM, 2, 0))
            return 3;
        velmora::helper_options options;
        options.helper = real_helper();
        const velmora::result r = velmora::extract_to(options, inputs / "nested.7z", outputs / "out");
        if (r.outcome != velmora::status::system_error || r.error != EPERM
            || r.detail.rfind("cannot remove " + outputs.path() + "/.velmora-extract-", 0) != 0)
            return 1;
        const std::vector<std::string> left = names_in(outputs.path());
        return left.size() == 1 && left[0].rfind(".velmora-extract-", 0) == 0 ? 0 : 2;
    });
    EXPECT_EQ(child, 0) << "1: another outcome, error or detail, 2: another directory than the work directory";
}

// Under a umask that leaves the new work directory no mode bits at all, the
// fchmod that makes it 0700 is what stands between it and its use: refused,
// the run fails with the fchmod's own error and the directory goes again.
TEST(RefusedCall, AWorkDirectoryThatCannotBeMadePrivateGoesWithTheChmodsError)
{
    scratch_dir outputs;
    const int child = in_child([&] {
        umask(0777);
        if (!refuse_system_call(SYS_fchmod, EROFS))
            return 3;
        velmora::helper_options options;
        options.helper = real_helper();
        const velmora::result r = velmora::extract_to(options, fixture_path("extract/nested.7z"), outputs / "out");
        if (r.outcome != velmora::status::system_error || r.error != EROFS)
            return 1;
        return names_in(outputs.path()).empty() ? 0 : 2;
    });
    EXPECT_EQ(child, 0) << "1: another outcome or error, 2: something was left";
}

} // namespace
