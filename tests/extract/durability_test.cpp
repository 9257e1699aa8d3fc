// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// When a run's entries reach stable storage and what a failing sync says:
// one file-system sync at the end where the kernel's syncfs reports
// write-back errors, one fsync per file and per directory made elsewhere; a
// failing sync is reported as the content sentence, before any later refusal,
// as a run that synced each file at once would report it. Syncs are made to
// fail with a seccomp filter in the child that runs the helper (filters
// survive exec), and an older kernel is shown to the helper through the
// UNAME26 personality, under which uname reports a 2.6 release.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "builders/rar5_builder.h"
#include "common/unique_fd.h"
#include "extract/extract.h"
#include "support/child.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/sentences.h"

namespace {

using tree = std::map<std::string, std::string>;

const std::string content_sentence = refusal_line(refusal::content);
const std::string end_sentence = refusal_line(refusal::end_marker);
const std::string path_sentence = refusal_line(refusal::path);

// Answers one system call with EIO from now on, in this process and every
// program it runs.
[[nodiscard]] bool fail_with_eio(long number)
{
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

enum class kernel { current, before_5_8 };

struct sync_case {
    const char* name;
    kernel shown;
    long failing; // the system call that fails, or 0
    byte_vector archive;
    std::string err;
    tree after;
    friend void PrintTo(const sync_case& row, std::ostream* out) { *out << row.name; }
};

// The helper's run in a child with the case's kernel and failing call.
helper_run run_under(const sync_case& c, const std::string& archive, const std::string& staging,
                     const scratch_dir& scratch)
{
    const std::string out_path = scratch / "out";
    const std::string err_path = scratch / "err";
    const int status = in_child([&] {
        if (c.shown == kernel::before_5_8 && personality(static_cast<unsigned long>(PER_LINUX) | static_cast<unsigned long>(UNAME26)) == -1)
            return 10;
        if (c.failing != 0 && !fail_with_eio(c.failing))
            return 11;
        const helper_run run = run_extract(archive, staging);
        write_file(out_path, {run.out.begin(), run.out.end()});
        write_file(err_path, {run.err.begin(), run.err.end()});
        return run.status;
    });
    helper_run run;
    run.status = status;
    run.out = read_text(out_path);
    run.err = read_text(err_path);
    return run;
}

// cachestat (Linux 6.5), by which the helper tells a snapshot already on
// its device from one whose writing the one sync would wait for: the pages
// of path's file that are dirty or being written, or -1 when the kernel
// cannot count them.
[[nodiscard]] long long unwritten_pages(const std::string& path)
{
    const unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint64_t range[2] = {0, 0};
    std::uint64_t counts[5] = {}; // cached, dirty, writeback, evicted, recently evicted
    if (!file.valid() || syscall(451, file.get(), range, counts, 0) != 0)
        return -1;
    return static_cast<long long>(counts[1] + counts[2]);
}

class SyncFailure : public ::testing::TestWithParam<sync_case> {};

TEST_P(SyncFailure, IsTheEarliestFailureOfTheRun)
{
    const sync_case& c = GetParam();
    // The archive of large entries must still be wholly unwritten when the
    // helper weighs it, but any other process's sync of the file system (the
    // other tests' helpers) may write it out meanwhile: a run after which it
    // is not wholly unwritten any more may have seen it written, and is tried
    // afresh. Pages only ever go from dirty to written, so one still wholly
    // unwritten after the run was so during it.
    const bool must_be_unwritten = c.archive.size() >= 262'144;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto pages = static_cast<long long>((c.archive.size() + page - 1) / page);
    std::unique_ptr<scratch_dir> scratch;
    std::string staging;
    helper_run run;
    bool weighed_unwritten = !must_be_unwritten;
    for (int attempt = 0; attempt < 20 && (attempt == 0 || !weighed_unwritten); ++attempt) {
        scratch = std::make_unique<scratch_dir>();
        const std::string archive = *scratch / "archive";
        write_file(archive, c.archive);
        staging = make_staging(*scratch);
        run = run_under(c, archive, staging, *scratch);
        const long long left = unwritten_pages(archive);
        weighed_unwritten = weighed_unwritten || left < 0 || left >= pages;
    }
    if (!weighed_unwritten)
        GTEST_SKIP() << "the archive was written out under every attempt";
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.err.empty() ? 0 : 2);
    if (!c.err.empty()) {
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(tree_of(staging), c.after);
}

const byte_vector three_files = rar5_archive().file("a.txt", "abc").dir("d").file("d/b.txt", "hello").bytes();
const tree three_files_tree = {{"a.txt", "f 0600 abc"}, {"d", "d 0700"}, {"d/b.txt", "f 0600 hello"}};
// A later entry's path is refused after two files were written.
const byte_vector then_bad_path = rar5_archive().file("a.txt", "abc").file("b.txt", "de").file("x/../c", "z").bytes();
const tree before_bad_path = {{"a.txt", "f 0600 abc"}, {"b.txt", "f 0600 de"}};
// Nothing but directories below staging: only their syncs can fail.
const byte_vector directories = rar5_archive().dir("d").dir("d/e").bytes();
const tree directories_tree = {{"d", "d 0700"}, {"d/e", "d 0700"}};

// Few large entries: the one sync would also write the snapshot beside
// staging, so each file is synced instead (256 KiB of snapshot an entry).
const std::string large_data(600'000, 'L');
const byte_vector one_large = rar5_archive().file("big.bin", large_data).bytes();
const tree one_large_tree = {{"big.bin", "f 0600 " + large_data}};

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncFailure,
    ::testing::Values(
        sync_case{"one_sync_succeeds", kernel::current, 0, three_files, "", three_files_tree},
        sync_case{"one_sync_fails", kernel::current, SYS_syncfs, three_files, content_sentence, three_files_tree},
        // The files before the bad path were never synced one by one: their
        // failing sync comes first.
        sync_case{"one_sync_fails_before_a_later_refusal", kernel::current, SYS_syncfs, then_bad_path,
                  content_sentence, before_bad_path},
        sync_case{"later_refusal_with_a_good_sync", kernel::current, 0, then_bad_path, path_sentence, before_bad_path},
        sync_case{"one_sync_covers_directories", kernel::current, SYS_syncfs, directories, content_sentence,
                  directories_tree},
        // With one sync no file is fsynced: only staging's own fsync at the
        // end meets the failing call.
        sync_case{"one_sync_mode_fsyncs_only_staging", kernel::current, SYS_fsync, three_files, end_sentence,
                  three_files_tree},
        sync_case{"large_entries_do_not_rely_on_syncfs", kernel::current, SYS_syncfs, one_large, "", one_large_tree},
        sync_case{"large_entries_fsync_each_file", kernel::current, SYS_fsync, one_large, content_sentence,
                  one_large_tree},
        sync_case{"old_kernel_succeeds", kernel::before_5_8, 0, three_files, "", three_files_tree},
        // Each file is synced before the next entry is read.
        sync_case{"old_kernel_fsync_fails_at_the_first_file", kernel::before_5_8, SYS_fsync, three_files,
                  content_sentence, {{"a.txt", "f 0600 abc"}}},
        sync_case{"old_kernel_fsync_fails_before_a_later_refusal", kernel::before_5_8, SYS_fsync, then_bad_path,
                  content_sentence, {{"a.txt", "f 0600 abc"}}},
        // Every directory made below staging is synced, before staging's own.
        sync_case{"old_kernel_syncs_directories", kernel::before_5_8, SYS_fsync, directories, content_sentence,
                  directories_tree},
        // The old kernel's syncfs cannot report errors, so it is not asked.
        sync_case{"old_kernel_does_not_rely_on_syncfs", kernel::before_5_8, SYS_syncfs, three_files, "",
                  three_files_tree}),
    [](const auto& row) { return std::string(row.param.name); });

// How a run is synced: archives of few large entries (256 KiB of snapshot
// an entry) weigh what the one sync would also write, the snapshot's
// unwritten bytes where it shares the file system and the rest of the
// system's, 256 KiB an entry or more turning the run to per-file syncs;
// archives of many small entries always take the one sync.
TEST(SyncChoice, WeighsWhatTheOneSyncWouldAlsoWrite)
{
    constexpr std::uint64_t kib = 1024;
    constexpr std::uint64_t mib = 1024 * kib;
    struct choice {
        const char* name;
        std::uint64_t entries, snapshot_size, snapshot_unwritten;
        bool beside;
        std::uint64_t system_unwritten;
        bool each_file;
    };
    const choice cases[] = {
        {"fresh_copy_of_few_large_entries", 45, 200 * mib, 200 * mib, true, 200 * mib, true},
        {"fresh_copy_of_many_small_files", 10'000, 25 * mib, 25 * mib, true, 25 * mib, false},
        {"written_snapshot_on_a_quiet_system", 45, 200 * mib, 0, true, 2 * mib, false},
        {"written_snapshot_beside_another_writer", 45, 200 * mib, 0, true, 1536 * mib, true},
        {"many_small_files_beside_another_writer", 10'000, 25 * mib, 0, true, 1536 * mib, false},
        {"few_small_files_beside_another_writer", 3, 100, 100, true, 1536 * mib, false},
        {"fresh_snapshot_elsewhere_on_a_quiet_system", 45, 200 * mib, 200 * mib, false, 200 * mib, false},
        {"at_the_bound", 4, 1 * mib, 1 * mib, true, 1 * mib, true},
        {"unwritten_just_below_the_bound", 4, 1 * mib, 1 * mib - 4, true, 1 * mib - 4, false},
        {"snapshot_just_below_the_bound", 4, 1 * mib - 4, 1 * mib - 4, true, 4 * mib, false},
        {"the_system_count_lagging_the_snapshot_s", 4, 1 * mib, 1 * mib, true, 0, true},
        {"no_entries", 0, 1 * mib, 1 * mib, true, 1 * mib, false},
    };
    for (const choice& c : cases) {
        EXPECT_EQ(sync_each_file_for(c.entries, c.snapshot_size, c.snapshot_unwritten, c.beside, c.system_unwritten),
                  c.each_file)
            << c.name;
    }
}

// The helper's own 64-descriptor limit with some of it taken by descriptors the helper
// inherited: the extraction sizes what it keeps open from what is free, and
// never fails for want of a descriptor where one entry at a time fits.
enum class shape { flat, nested, few_large };

struct inherited_case {
    int inherited;
    shape kind; // nested: two directories deep; large: files held for their syncs
};

TEST(InheritedDescriptors, NeverCostACreation)
{
    rar5_archive flat;
    for (int i = 0; i < 40; ++i)
        flat.file("f" + std::to_string(i), std::to_string(i));
    rar5_archive nested;
    for (int i = 0; i < 40; ++i)
        nested.file("a" + std::to_string(i % 3) + "/b" + std::to_string(i % 2) + "/f" + std::to_string(i), "x");
    rar5_archive few_large;
    for (int i = 0; i < 12; ++i)
        few_large.file("l" + std::to_string(i), std::string(300'000, static_cast<char>('a' + i)));
    const inherited_case cases[] = {
        {0, shape::flat},   {20, shape::flat},   {27, shape::flat},   {50, shape::flat},   {58, shape::flat},
        {0, shape::nested}, {20, shape::nested}, {27, shape::nested}, {50, shape::nested},
        {0, shape::few_large},  {20, shape::few_large},  {27, shape::few_large},  {50, shape::few_large},  {58, shape::few_large}};
    for (const inherited_case& c : cases) {
        const bool two_deep = c.kind == shape::nested;
        SCOPED_TRACE(std::to_string(c.inherited) + " " + std::to_string(static_cast<int>(c.kind)));
#ifdef VELMORA_ASAN
        // The sanitizer's leak check starts its symbolizer (a socket pair)
        // and opens /proc/self/task before the restriction: three more
        // descriptors than a release build needs.
        if (c.inherited > 55)
            continue;
#endif
        scratch_dir scratch;
        write_file(scratch / "archive", (c.kind == shape::few_large ? few_large : two_deep ? nested : flat).bytes());
        const std::string staging = make_staging(scratch);
        const std::string expected = c.kind == shape::few_large ? "{\"version\":1,\"entries\":12,\"files\":12,\"bytes\":3600000}\n"
            : two_deep                                      ? "{\"version\":1,\"entries\":49,\"files\":40,\"bytes\":40}\n"
                                                            : "{\"version\":1,\"entries\":40,\"files\":40,\"bytes\":70}\n";
        const std::string err_path = scratch / "err";
        const int result = in_child([&] {
            // Exactly the standard streams and the inherited ones, 3 and up,
            // without close-on-exec: the helper gets them all and sets its
            // limit of 64 itself. The runner's pipes come after them and
            // close on exec.
            if (close_range(3, ~0U, 0) != 0)
                return 3;
            for (int i = 0; i < c.inherited; ++i) {
                if (open("/dev/null", O_RDONLY) < 0)
                    return 4;
            }
            const helper_run run = run_extract(scratch / "archive", staging);
            write_file(err_path, {run.err.begin(), run.err.end()});
            return run.status == 0 && run.out == expected ? 0 : 1;
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(read_text(err_path), "");
        // 40 files, and in the nested tree the 3 + 6 directories made for them.
        EXPECT_EQ(tree_of(staging).size(), c.kind == shape::few_large ? 12u : two_deep ? 49u : 40u);
    }
}

} // namespace
