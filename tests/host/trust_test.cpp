// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The host trusts nothing the helper leaves: the staged tree is verified
// before it is promoted, nothing the helper started outlives it, the work
// directory is held by descriptor, and killed runs leave nothing for long.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstddef>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/fs.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "builders/rar5_builder.h"
#include "common/limits.h"
#include "common/unique_fd.h"
#include "host/host.h"
#include "host/host_internal.h"
#include "host/program.h"
#include "support/child.h"
#include "support/failing_call.h"
#include "support/files.h"
#include "support/process.h"


namespace {

using tree = std::map<std::string, std::string>;
using velmora::status;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string summary_of(std::uint64_t entries, std::uint64_t files, std::uint64_t bytes)
{
    // The claim is formatted by the host's own summary_line, so a row's numbers fail by their
    // value and not by a difference in spelling.
    return velmora::summary_line({entries, files, bytes});
}

// The stand-in's script: a command line, standard output, NUL, standard error.
std::string write_script(const scratch_dir& dir, const std::string& command, const std::string& out = "")
{
    // The NUL is added as a one-character string because it has to be part of the file's bytes.
    // Nothing follows it here, so standard error is empty: command "hang /p" with no output gives
    // "hang /p", a newline and the NUL.
    write_file(dir / "script", bytes_of(command + "\n" + out + std::string(1, '\0')));
    return dir / "script";
}

velmora::helper_options fake_options()
{
    velmora::helper_options options;
    options.helper = fake_helper();
    // The limit bounds a fake helper that never finishes, so a test that goes wrong ends with a
    // result instead of blocking the suite.
    options.deadline = std::chrono::seconds(20);
    return options;
}

// Each path maps to its kind, its octal mode and, for a file, its contents after a space. The
// trailing space of top/empty.txt is therefore part of the value. The six rows are also the six
// entries a later test expects in the totals.
const tree nested_tree = {
    {"top", "d 0700"},           {"top/b.txt", "f 0600 hello"}, {"top/empty.txt", "f 0600 "},
    {"top/empty_dir", "d 0700"}, {"top/sub", "d 0700"},         {"top/sub/a.txt", "f 0600 abc"},
};

// The text of a /proc file, or "" once the process it names has gone: a
// read of a vanished process fails with ESRCH, which std::ifstream turns
// into an exception.
std::string proc_text(const std::string& path)
{
    std::string text;
    unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(file.get(), buffer, sizeof buffer);
        // An interrupted read has delivered nothing and is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        // End of file returns what was gathered, but an error returns nothing at all: a text cut
        // short by the process's exit is discarded, so callers never parse half of it.
        if (got <= 0)
            return got == 0 ? text : std::string();
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

bool alive(pid_t pid)
{
    // Signal 0 delivers nothing and just asks whether the process can be signalled.
    if (kill(pid, 0) != 0)
        return false;
    // A zombie of a reaper that has not got to it yet is gone too.
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
    // The stat line reads "pid (name) state ...", and the name may itself hold a parenthesis, so
    // the last one is the end of it. In "42 (a) b) Z 1" the search finds the second parenthesis,
    // and two characters on is the state, Z.
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Waits up to limit for what() to become true.
template <class Condition>
bool eventually(Condition what, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is evaluated before the clock is looked at, so it runs at least once whatever
    // the limit. It is called again about every 2 ms and may have side effects; the test that
    // stops the real helper depends on that. The steady clock keeps the limit unaffected by
    // changes to the system time.
    while (!what()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

pid_t read_pid(const std::string& path)
{
    // A file that does not exist yet, or is still empty, leaves the result at 0. Callers therefore
    // wait for a value above 0 before they signal anything, since kill() with 0 would address the
    // test's own process group.
    pid_t pid = 0;
    std::ifstream(path) >> pid;
    return pid;
}

std::vector<std::string> work_directories_in(const std::string& directory)
{
    std::vector<std::string> found;
    for (const std::string& name : names_in(directory)) {
        // The prefix alone decides here, which is broader than what a run accepts as a stale
        // directory of its own.
        if (name.rfind(".velmora-extract-", 0) == 0)
            found.push_back(name);
    }
    return found;
}

// Starts argv[0] with an empty environment, standard input from /dev/null
// and both streams on the given descriptors; the caller waits for it.
pid_t start(const std::vector<std::string>& words, int out, int err)
{
    return start_program(words, {}, out, err);
}

int wait_for(pid_t pid)
{
    int raw = 0;
    // The pid must be a child that has not been reaped yet. Any failure but an interruption ends
    // the loop with raw still 0, which the status macros read as a normal exit with code 0.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return raw;
}

// --- verification of the staged tree -------------------------------------

struct tree_case {
    const char* name;
    std::string items;   // the stand-in's tree command
    std::string summary; // what it claims
    const char* rule;    // nullptr: the tree is promoted
    bool needs_root;     // another user's files, root's powers (capabilities, flags, mounts)
    bool mounts = false; // run in a mount namespace of its own, with outside/kept.txt to bind
    // googletest finds this function by argument-dependent lookup and prints the row by its name;
    // without it a failure would show the structure's raw bytes.
    friend void PrintTo(const tree_case& row, std::ostream* out) { *out << row.name; }
};

class StagedTree : public ::testing::TestWithParam<tree_case> {};

// The stand-in's tree through extract_to; "" when the outcome is the row's,
// else what went wrong.
std::string judge_tree(const tree_case& c, const scratch_dir& inputs, const scratch_dir& outputs)
{
    // The rows are built before any scratch directory exists, so a path outside staging can only
    // be named by a marker of nine characters. It is replaced here, in a copy, because the
    // parameter is const and shared.
    std::string items = c.items;
    if (const std::size_t at = items.find("@OUTSIDE@"); at != std::string::npos)
        items.replace(at, 9, inputs / "outside");
    const std::string archive = write_script(inputs, "tree " + items, c.summary);
    const velmora::result r = velmora::extract_to(fake_options(), archive, outputs / "out");
    std::ostringstream problem;
    if (c.rule == nullptr) {
        // A sound row needs more than the right outcome: the destination has to be the single name
        // left beside it, so a forgotten work directory is a failure too.
        if (r.outcome != status::extracted)
            problem << velmora::status_name(r.outcome) << ": " << r.detail;
        else if (names_in(outputs.path()) != std::vector<std::string>{"out"})
            problem << "not exactly the tree left";
        return problem.str();
    }
    if (r.outcome != status::protocol_error)
        problem << "outcome " << velmora::status_name(r.outcome) << "; ";
    // The full text is compared, so a tree refused for another reason than the row's is reported
    // as a problem. That is why each row should break one rule and keep its summary honest in all
    // else.
    if (r.detail != std::string("the staged tree failed verification: ") + c.rule)
        problem << "detail `" << r.detail << "`; ";
    // Rows with mounts are exempt because the clean-up does not cross into another mount, so the
    // directories above the mount point can remain.
    if (!c.mounts && !names_in(outputs.path()).empty())
        problem << "something was left: nothing may be promoted or kept";
    return problem.str();
}

TEST_P(StagedTree, IsPromotedOnlyWhenEveryRuleHolds)
{
    const tree_case& c = GetParam();
    // The rows marked this way change owners, set flags or mount file systems, which an ordinary
    // user cannot do; they are skipped visibly instead of passing unproved.
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "needs root's powers or another user's files";
    scratch_dir inputs;
    scratch_dir outputs;
    if (!c.mounts) {
        EXPECT_EQ(judge_tree(c, inputs, outputs), "");
        return;
    }
    // Mounts are made and vanish in a namespace of the test's own. What is
    // bind-mounted into staging lies outside it and must survive the
    // clean-up: the removal never crosses into another mount.
    ASSERT_EQ(mkdir((inputs / "outside").c_str(), 0700), 0);
    write_file(inputs / "outside/kept.txt", {'k'});
    const std::string problem_path = inputs / "problem";
    const int result = in_child([&] {
        // The order matters. The new namespace comes first, since changing the propagation before
        // it would alter the mounts of the whole system. Making everything private then keeps the
        // row's mounts from spreading back to the parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 3;
        const std::string problem = judge_tree(c, inputs, outputs);
        // A child hands back an exit status and nothing more, so the text of the problem travels
        // through a file that the parent reads. The file lies among the inputs, because the
        // outputs directory is itself checked for leftovers.
        write_file(problem_path, {problem.begin(), problem.end()});
        return 0;
    });
    ASSERT_EQ(result, 0);
    EXPECT_EQ(read_text(problem_path), "");
    // The bind mount made this file reachable from staging under a second path, so a removal that
    // followed the mount would have deleted it here as well.
    EXPECT_EQ(read_text(inputs / "outside/kept.txt"), "k");
}

std::string many_top_directories(int count)
{
    std::string items;
    // The separator goes before each item but the first: a count of 3 gives "d:d0:700 d:d1:700
    // d:d2:700".
    for (int i = 0; i < count; ++i)
        items += (i == 0 ? "" : " ") + std::string("d:d") + std::to_string(i) + ":700";
    return items;
}

// Each row gives a tree, the summary claimed for it and the expected rule. In "sound" the items
// are a, d and d/b, so 3 entries, 2 files and 3 + 2 = 5 bytes. Percent escapes spell bytes that
// could not stand in the command line: %c3%85 is one composed letter, A%cc%8a the same letter as a
// base and a combining ring, and %ef%bc%a1 a full-width A. The rows just under and just over a
// limit belong together and should be changed together.
INSTANTIATE_TEST_SUITE_P(
    Rules, StagedTree,
    ::testing::Values(
        tree_case{"sound", "f:a:600:abc d:d:700 f:d/b:600:xy", summary_of(3, 2, 5), nullptr, false},
        // The helper makes, without counting them, the directories above an
        // entry that the archive does not list.
        tree_case{"unlisted_ancestors", "d:x:700 d:x/y:700 f:x/y/z:600:ab", summary_of(3, 1, 2), nullptr, false},
        tree_case{"unlisted_ancestors_left_out_of_the_summary", "d:x:700 d:x/y:700 f:x/y/z:600:ab",
                  summary_of(1, 1, 2), "more entries than the summary accounts for", false},
        // Names: the helper's path policy and its folded registry, applied
        // to the tree itself.
        tree_case{"case_variants", "f:README:600:a f:readme:600:b f:ReadMe:600:c", summary_of(3, 3, 3),
                  "two names that are the same after case and width folding", false},
        tree_case{"composed_and_decomposed", "f:%c3%85:600:a f:A%cc%8a:600:b", summary_of(2, 2, 2),
                  "two names that are the same after case and width folding", false},
        tree_case{"full_width_variant", "f:%ef%bc%a1:600:a f:a:600:b", summary_of(2, 2, 2),
                  "two names that are the same after case and width folding", false},
        tree_case{"file_and_directory_one_key", "f:a:600:x d:A:700 f:A/y:600:b", summary_of(3, 2, 2),
                  "two names that are the same after case and width folding", false},
        tree_case{"empty_directories_one_key", "d:Docs:700 d:docs:700", summary_of(2, 0, 0),
                  "two names that are the same after case and width folding", false},
        // Directories the helper makes above entries ("Docs/a" and
        // "docs/b") may share a key; the entries below them may not.
        tree_case{"unlisted_directories_one_key", "d:Docs:700 f:Docs/a:600:a d:docs:700 f:docs/b:600:b",
                  summary_of(4, 2, 2), nullptr, false},
        tree_case{"entries_below_directories_of_one_key", "d:Docs:700 f:Docs/a:600:a d:docs:700 f:docs/A:600:b",
                  summary_of(4, 2, 2), "two names that are the same after case and width folding", false},
        tree_case{"backslash", "f:back%5cslash:600:a", summary_of(1, 1, 1), "a name the helper's path policy refuses",
                  false},
        tree_case{"colon", "f:co%3alon:600:a", summary_of(1, 1, 1), "a name the helper's path policy refuses", false},
        tree_case{"not_utf8", "f:%ff%fe:600:a", summary_of(1, 1, 1), "a name that is not valid UTF-8 or folds too long",
                  false},
        tree_case{"not_utf8_directory_above_a_file", "d:%c0%af:700 f:%c0%af/a:600:a", summary_of(2, 1, 1),
                  "a name that is not valid UTF-8 or folds too long", false},
        // The path policy accepts control characters; so does the host.
        tree_case{"newline_and_escape", "f:new%0aline:600:a f:esc%1b[31m:600:b", summary_of(2, 2, 2), nullptr,
                  false},
        // Sizes: the per-file, total and ratio limits, and no blocks beyond
        // the data.
        tree_case{"file_over_the_per_file_limit", "s:big:" + std::to_string(max_entry_bytes + 1),
                  summary_of(1, 1, max_entry_bytes + 1), "a file larger than the per-file limit", false},
        tree_case{"sparse_file_far_over_the_limit", "s:big:107374182400", summary_of(1, 1, 107'374'182'400),
                  "a file larger than the per-file limit", false},
        tree_case{"files_over_the_ratio_limit", "s:a:20000000", summary_of(1, 1, 20'000'000),
                  "more bytes than the expansion ratio allows", false},
        tree_case{"space_reserved_past_the_end", "f:a:600:x r:a:1048576", summary_of(1, 1, 1),
                  "a file holding more blocks than its data", false},
        tree_case{"file_of_many_blocks", "z:a:300000", summary_of(1, 1, 300'000), nullptr, false},
        // What only an unconfined helper can do.
        tree_case{"user_extended_attribute", "f:a:600:x x:a:user.velmora:1", summary_of(1, 1, 1),
                  "an entry with extended attributes", false},
        tree_case{"user_extended_attribute_on_a_directory", "d:d:700 x:d:user.velmora:1", summary_of(1, 0, 0),
                  "an entry with extended attributes", false},
        tree_case{"access_acl", "f:a:600:x A:a:65534", summary_of(1, 1, 1), "an entry with extended attributes", false},
        tree_case{"default_acl", "d:d:700 D:d:65534", summary_of(1, 0, 0), "an entry with extended attributes", false},
        tree_case{"trusted_extended_attribute", "f:a:600:x x:a:trusted.velmora:1", summary_of(1, 1, 1),
                  "an entry with extended attributes", true},
        tree_case{"file_capabilities", "f:a:600:x C:a", summary_of(1, 1, 1), "an entry with extended attributes", true},
        tree_case{"immutable_file", "f:a:600:x c:a:i", summary_of(1, 1, 1), "an entry with an inode flag", true},
        tree_case{"append_only_file", "f:a:600:x c:a:a", summary_of(1, 1, 1), "an entry with an inode flag", true},
        tree_case{"immutable_directory", "d:d:700 f:d/a:600:x c:d:i", summary_of(2, 1, 1),
                  "an entry with an inode flag", true},
        tree_case{"append_only_staging", "f:a:600:x c:.:a", summary_of(1, 1, 1), "an entry with an inode flag", true},
        tree_case{"no_dump_file", "f:a:600:x c:a:d", summary_of(1, 1, 1), "an entry with an inode flag", false},
        tree_case{"foreign_group", "f:a:600:x g:a:42", summary_of(1, 1, 1), "an entry whose group is not the caller's",
                  true},
        tree_case{"tmpfs_mounted_inside", "d:d:700 t:d", summary_of(1, 0, 0), "an entry on another file system or mount",
                  true, true},
        tree_case{"outside_directory_bind_mounted_inside", "d:d:700 b:d:@OUTSIDE@", summary_of(2, 1, 1),
                  "an entry on another file system or mount", true, true},
        tree_case{"sixty_four_levels", "n:64", summary_of(64, 0, 0), nullptr, false},
        tree_case{"sixty_five_levels", "n:65", summary_of(65, 0, 0), "nested deeper than 64 levels", false},
        tree_case{"staging_0777", "f:a:600:abc m:.:777", summary_of(1, 1, 3),
                  "staging itself is no longer a 0700 directory of the caller's", false},
        tree_case{"set_user_id_file", "f:a:4755:abc", summary_of(1, 1, 3), "a file whose mode is not exactly 0600",
                  false},
        tree_case{"readable_file", "f:a:644:abc", summary_of(1, 1, 3), "a file whose mode is not exactly 0600", false},
        tree_case{"set_group_id_directory", "d:d:2700", summary_of(1, 0, 0),
                  "a directory whose mode is not exactly 0700", false},
        tree_case{"sticky_directory", "d:d:1700", summary_of(1, 0, 0), "a directory whose mode is not exactly 0700",
                  false},
        tree_case{"open_directory", "d:d:755", summary_of(1, 0, 0), "a directory whose mode is not exactly 0700",
                  false},
        tree_case{"hard_link", "f:a:600:abc h:b:a", summary_of(2, 2, 6), "a file with more than one link", false},
        tree_case{"symbolic_link", "f:a:600:abc l:b:/etc/passwd", summary_of(2, 1, 3),
                  "an entry that is neither a directory nor a regular file", false},
        tree_case{"fifo", "p:q", summary_of(1, 0, 0), "an entry that is neither a directory nor a regular file",
                  false},
        tree_case{"foreign_owner", "f:a:600:abc o:a:65534", summary_of(1, 1, 3), "an entry not owned by the caller",
                  true},
        tree_case{"extra_file", "f:a:600:abc f:b:600:", summary_of(2, 1, 3), "more files than the summary", false},
        tree_case{"more_bytes", "f:a:600:abcd", summary_of(1, 1, 3), "more bytes than the summary", false},
        tree_case{"fewer_bytes", "f:a:600:ab", summary_of(1, 1, 3), "fewer bytes than the summary", false},
        tree_case{"fewer_files", "d:x:700", summary_of(1, 1, 0), "fewer files than the summary", false},
        tree_case{"fewer_entries", "f:a:600:abc", summary_of(2, 1, 3), "fewer entries than the summary", false},
        tree_case{"too_many_directories", many_top_directories(65), summary_of(1, 0, 0),
                  "more entries than the summary accounts for", false},
        // The limit itself is the largest tree promoted: 10,000 leaves.
        tree_case{"summary_at_the_entry_limit", many_top_directories(max_entries), summary_of(max_entries, 0, 0),
                  nullptr, false},
        // One leaf more than the helper records, however honest the summary.
        tree_case{"leaves_over_the_entry_limit", many_top_directories(max_entries + 1),
                  summary_of(max_entries + 1, 0, 0), "more entries or name bytes than the helper records", false},
        tree_case{"summary_over_the_entry_limit", "m:.:700", summary_of(max_entries * max_components + 1, 0, 0),
                  "the summary claims more entries than the helper makes", false}),
    [](const auto& row) { return std::string(row.param.name); });

// The size limits against the archive's size, on sparse files made by hand:
// the total limit needs an archive large enough that the ratio allows it.
TEST(StagedTreeSizes, TheTotalAndRatioLimitsFollowTheArchivesSize)
{
    struct row {
        const char* name;
        std::vector<std::uint64_t> sizes;
        std::uint64_t archive_size;
        const char* rule; // nullptr: sound
    };
    const std::uint64_t most = max_entry_bytes;
    // Rows come in pairs around a limit. Four files of the per-file limit are sound and one byte
    // more is not, which fixes the total limit at four times the per-file limit. For the ratio, an
    // archive of 1000 bytes allows 1000 * ratio_factor + ratio_allowance bytes. The total rows
    // claim the largest archive so that the ratio is not what refuses them.
    const row rows[] = {
        {"at_the_total_limit", {most, most, most, most}, max_snapshot_bytes, nullptr},
        {"one_byte_over_the_total_limit", {most, most, most, most, 1}, max_snapshot_bytes,
         "more bytes than the total limit"},
        {"at_the_ratio_limit", {1000 * ratio_factor + ratio_allowance}, 1000, nullptr},
        {"one_byte_over_the_ratio_limit", {1000 * ratio_factor + ratio_allowance + 1}, 1000,
         "more bytes than the expansion ratio allows"},
        {"at_the_per_file_limit", {most}, max_snapshot_bytes, nullptr},
        {"one_byte_over_the_per_file_limit", {most + 1}, max_snapshot_bytes, "a file larger than the per-file limit"},
        // An archive the helper never admits makes no tree to promote.
        {"archive_of_the_largest_size", {1}, max_snapshot_bytes, nullptr},
        {"archive_one_byte_too_large", {1}, max_snapshot_bytes + 1, "the archive's size is not one the helper admits"},
        {"empty_archive", {1}, 0, "the archive's size is not one the helper admits"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir scratch;
        const std::string staging = make_staging(scratch);
        velmora::summary claimed;
        for (std::size_t i = 0; i < r.sizes.size(); ++i) {
            const std::string path = staging + "/f" + std::to_string(i);
            unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            ASSERT_TRUE(file.valid());
            // Extending an empty file sets its size without writing data, so rows of very large
            // files need next to no disk space, and they hold no more blocks than their data
            // accounts for.
            ASSERT_EQ(ftruncate(file.get(), static_cast<off_t>(r.sizes[i])), 0);
            // The claim is built from the very files just made, so the summary's own rules hold in
            // every row and just the size limits can refuse the tree.
            ++claimed.entries;
            ++claimed.files;
            claimed.bytes += r.sizes[i];
        }
        unique_fd root(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const char* rule = nullptr;
        // The verification is called directly with the archive's size as a plain number; no
        // archive of that size has to exist.
        const bool sound = velmora::verify_staged_tree(root.get(), claimed, r.archive_size, rule);
        EXPECT_EQ(sound, r.rule == nullptr) << (rule != nullptr ? rule : "");
        // The rule is compared only when a refusal was both expected and given. In any other case
        // the pointer may still be null, which a string comparison with the expected text could
        // not use.
        if (r.rule != nullptr && !sound) {
            EXPECT_STREQ(rule, r.rule);
        }
    }
}

TEST(StagedTreeOwnership, ASetGroupIdDestinationDirectoryDoesNotReachTheTree)
{
    // Linux passes a directory's set-group-ID bit on to directories made in
    // it; the work directory and staging are cleared of it, so the helper's
    // directories are exactly 0700 and the tree passes.
    scratch_dir outputs;
    ASSERT_EQ(chmod(outputs.path().c_str(), 02775), 0);
    velmora::helper_options options;
    options.helper = real_helper();
    const velmora::result r = velmora::extract_to(options, fixture_path("extract/nested.7z"), outputs / "out");
    EXPECT_EQ(r.outcome, status::extracted) << r.detail;
    EXPECT_EQ(tree_of(outputs / "out"), nested_tree);
    struct stat status{};
    ASSERT_EQ(stat((outputs / "out").c_str(), &status), 0);
    // The mask keeps the set-ID and sticky bits along with the permissions; masking with 0777
    // would hide the very bit this test is about.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// --- nothing survives the helper ------------------------------------------

TEST(NoSurvivor, AChildOfTheHelperIsKilledBeforeThePromotion)
{
    scratch_dir inputs;
    scratch_dir outputs;
    const std::string pid_file = inputs / "survivor.pid";
    const std::string archive = write_script(inputs, "survivor " + pid_file, summary_of(1, 1, 3));
    // The program is run as a process of its own, so what counts is the state of things once it
    // has exited, not what the library did inside the test.
    const program_run run = run_program({extract_program(), "--helper", fake_helper(), archive, outputs / "out"});
    EXPECT_EQ(run.status, 0) << run.err;
    const pid_t survivor = read_pid(pid_file);
    ASSERT_GT(survivor, 0);
    EXPECT_FALSE(alive(survivor)) << "velmora-extract returned with the helper's child still running";
    // The child would have rewritten a.txt and added late.txt after a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
    EXPECT_EQ(tree_of(outputs / "out"), (tree{{"a.txt", "f 0600 abc"}}));
}

TEST(NoSurvivor, AChildThatLeftTheHelpersGroupIsFoundByVelmoraExtract)
{
    scratch_dir inputs;
    scratch_dir outputs;
    const std::string pid_file = inputs / "escaper.pid";
    // A process in a session of its own is in another process group as well, so a signal sent to
    // the helper's group does not reach it. The program has to find it by other means before it
    // returns.
    const std::string archive = write_script(inputs, "escaper " + pid_file, summary_of(1, 1, 3));
    const program_run run = run_program({extract_program(), "--helper", fake_helper(), archive, outputs / "out"});
    EXPECT_EQ(run.status, 0) << run.err;
    const pid_t escaper = read_pid(pid_file);
    ASSERT_GT(escaper, 0);
    EXPECT_FALSE(alive(escaper)) << "velmora-extract returned with a process of the helper's in another session";
    std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
    EXPECT_EQ(tree_of(outputs / "out"), (tree{{"a.txt", "f 0600 abc"}}));
}

TEST(NoSurvivor, TheLibraryKillsAndReapsTheHelpersGroupToo)
{
    scratch_dir inputs;
    scratch_dir outputs;
    const std::string pid_file = inputs / "survivor.pid";
    const std::string archive = write_script(inputs, "survivor " + pid_file, summary_of(1, 1, 3));
    // Here the host code runs inside the test process, so any child left behind would be the
    // test's to deal with, unlike in the two tests above.
    const velmora::result r = velmora::extract_to(fake_options(), archive, outputs / "out");
    EXPECT_EQ(r.outcome, status::extracted) << r.detail;
    const pid_t survivor = read_pid(pid_file);
    ASSERT_GT(survivor, 0);
    EXPECT_FALSE(alive(survivor));
    // With WNOHANG a result of 0 would mean a child still running and the pid itself a zombie just
    // collected. An error is what remains when no such child exists any more.
    EXPECT_EQ(waitpid(survivor, nullptr, WNOHANG), -1) << "the survivor was reaped, not left a zombie";
}

TEST(NoSurvivor, KillingVelmoraExtractKillsTheHelperAndTheNextRunCleansUp)
{
    scratch_dir inputs;
    scratch_dir outputs;
    const std::string pid_file = inputs / "helper.pid";
    const std::string archive = write_script(inputs, "hang " + pid_file);
    unique_fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const pid_t extract =
        start({extract_program(), "--helper", fake_helper(), archive, outputs / "out"}, null.get(), null.get());
    ASSERT_GT(extract, 0);
    // The pid file shows that the helper has started, which means the work directory is already in
    // use. Killing the program earlier could leave nothing to observe.
    ASSERT_TRUE(eventually([&] { return read_pid(pid_file) > 0; }));
    const pid_t helper = read_pid(pid_file);
    ASSERT_TRUE(alive(helper));
    // SIGKILL cannot be caught, so no clean-up code of velmora-extract gets to run: the helper's
    // end must not depend on it, and the work directory is bound to stay.
    ASSERT_EQ(kill(extract, SIGKILL), 0);
    EXPECT_TRUE(WIFSIGNALED(wait_for(extract)));
    EXPECT_TRUE(eventually([&] { return !alive(helper); })) << "the helper outlived its host";
    if (alive(helper))
        kill(helper, SIGKILL); // the test failed: leave nothing running
    EXPECT_EQ(work_directories_in(outputs.path()).size(), 1u) << "a killed run leaves its work directory";

    const program_run next =
        run_program({extract_program(), "--helper", real_helper(), fixture_path("extract/nested.7z"), outputs / "next"});
    EXPECT_EQ(next.status, 0) << next.err;
    // The listing has to be exactly the new destination, which shows that the directory of the
    // killed run went away and that the new run's own did too.
    EXPECT_EQ(names_in(outputs.path()), std::vector<std::string>{"next"}) << "the next run removed it";
    EXPECT_EQ(tree_of(outputs / "next"), nested_tree);
}

// The children of parent, from /proc.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    for (const std::string& name : names_in("/proc")) {
        // Processes are the entries of /proc whose names are all digits; the rest are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string text = proc_text("/proc/" + name + "/stat");
        const std::size_t close = text.rfind(')');
        char state = 0;
        long ppid = 0;
        // Parsing starts behind the last parenthesis, so a process name with spaces cannot shift
        // the fields: "42 (some name) S 17 1" gives state S and parent 17. A process that vanished
        // meanwhile has an empty text, no parenthesis, and is passed over.
        if (close != std::string::npos && std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) == 2
            && ppid == parent)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Whether the real helper has confined itself, which it does only after it
// asked to die with its host: its CPU limit is then 20 s.
bool confined(pid_t helper)
{
    std::istringstream limits(proc_text("/proc/" + std::to_string(helper) + "/limits"));
    std::string line;
    while (std::getline(limits, line)) {
        // The spaces around the number keep a limit such as 120 or 200 from matching. If the
        // process has gone the text is empty and the answer is false, so callers have to ask
        // alive() separately.
        if (line.rfind("Max cpu time", 0) == 0)
            return line.find(" 20 ") != std::string::npos;
    }
    return false;
}

TEST(NoSurvivor, TheRealHelperDiesWithVelmoraExtract)
{
    // Enough files that the extraction takes a while after confinement; on
    // a machine fast enough to finish before the helper is caught, the run
    // is tried again.
    scratch_dir inputs;
    scratch_dir outputs;
    rar5_archive many;
    for (int i = 0; i < 5'000; ++i)
        many.file("f" + std::to_string(i), "x");
    write_file(inputs / "many.rar", many.bytes());
    unique_fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    // Each attempt has a destination of its own, because one that ended too early may have
    // completed its extraction and left the tree there.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const pid_t extract =
            start({extract_program(), "--helper", real_helper(), inputs / "many.rar",
                   outputs / ("out-" + std::to_string(attempt))},
                  null.get(), null.get());
        ASSERT_GT(extract, 0);
        pid_t helper = 0;
        // A result of 0 means still running. Once the program has ended, the first call reaps it
        // and later ones fail, which is nonzero too, so the answer stays false. After a false
        // answer wait_for must not be called, as there is nothing left to wait for.
        const auto running = [&] { return waitpid(extract, nullptr, WNOHANG) == 0; };
        // The condition itself sends the SIGSTOP, so the helper is halted in the same step that
        // finds it. The loop also ends when the program has finished, and the check for a nonzero
        // helper afterwards tells a catch from a run in which no child was ever seen.
        bool caught = eventually([&] {
            const std::vector<pid_t> found = children_of(extract);
            helper = found.empty() ? 0 : found[0];
            return (helper != 0 && kill(helper, SIGSTOP) == 0) || !running();
        }) && helper != 0;
        // Step the stopped helper until it has confined itself, so that
        // its first step is behind it.
        caught = caught && eventually([&] {
            // A helper that died ends the stepping as well, since it would never become confined.
            // That is why alive() and running() are asked once more behind the loop.
            if (confined(helper) || !alive(helper))
                return true;
            // The helper runs for roughly 200 microseconds and is stopped again before the next
            // look, so it cannot race through the whole archive between two checks.
            kill(helper, SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            kill(helper, SIGSTOP);
            return false;
        }) && alive(helper) && running();
        if (!caught) {
            // The helper may still be stopped, and the program would wait for it, so it is
            // continued first and the program is then allowed to end. Without this the next
            // attempt would begin with the previous one still hanging.
            if (running()) {
                kill(helper, SIGCONT);
                wait_for(extract);
            }
            continue;
        }
        ASSERT_EQ(kill(extract, SIGKILL), 0);
        EXPECT_TRUE(WIFSIGNALED(wait_for(extract)));
        // A stopped process dies of SIGKILL all the same.
        EXPECT_TRUE(eventually([&] { return !alive(helper); })) << "the helper outlived velmora-extract";
        if (alive(helper))
            kill(helper, SIGKILL); // the test failed: leave nothing running
        // One run in which the helper was caught is proof enough; the further attempts exist just
        // for runs that were over too soon.
        return;
    }
    FAIL() << "the helper finished before it could be caught, five times";
}

// --- signals of velmora-extract -------------------------------------------

TEST(Signals, EveryInterruptKillsTheHelperAndCleansUp)
{
    // Each signal gets fresh directories, so leftovers of one cannot be mistaken for those of
    // another. The default action of every one of these signals would end the program without any
    // clean-up.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
        SCOPED_TRACE(strsignal(signal_number));
        scratch_dir inputs;
        scratch_dir outputs;
        const std::string pid_file = inputs / "helper.pid";
        const std::string archive = write_script(inputs, "hang " + pid_file);
        unique_fd err(open((inputs / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        unique_fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        const pid_t extract =
            start({extract_program(), "--helper", fake_helper(), archive, outputs / "out"}, null.get(), err.get());
        ASSERT_TRUE(eventually([&] { return read_pid(pid_file) > 0; }));
        const pid_t helper = read_pid(pid_file);
        ASSERT_EQ(kill(extract, signal_number), 0);
        const int raw = wait_for(extract);
        // The program has to catch the signal, tidy up and exit by itself; dying of the signal
        // would fail here even if nothing was left behind.
        ASSERT_TRUE(WIFEXITED(raw)) << "died of signal " << WTERMSIG(raw);
        EXPECT_EQ(WEXITSTATUS(raw), 1);
        EXPECT_EQ(read_text(inputs / "err"), "velmora-extract: interrupted; nothing was extracted\n");
        // There is no waiting at this point: the helper must already be gone when velmora-extract
        // exits, not soon after.
        EXPECT_FALSE(alive(helper));
        // Neither the destination nor a work directory may remain, so the listing has to be empty.
        EXPECT_TRUE(names_in(outputs.path()).empty());
    }
}

TEST(Signals, AClosedPipeIsAnOrdinaryFailure)
{
    scratch_dir outputs;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // The read end is closed before the program starts, so its first write to standard output
    // already finds no reader. Close-on-exec matters too, because a read end inherited by the
    // program would keep the pipe open.
    close(ends[0]);
    unique_fd write_end(ends[1]);
    unique_fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const pid_t extract = start({extract_program(), "--helper", real_helper(), fixture_path("extract/nested.7z"),
                                 outputs / "out"},
                                write_end.get(), null.get());
    const int raw = wait_for(extract);
    // SIGPIPE ends a process by default. A normal exit shows that the failed write was reported as
    // an error and went through the usual path to status 1.
    ASSERT_TRUE(WIFEXITED(raw)) << "died of signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 1);
}

// --- stale work directories -----------------------------------------------

// The mark velmora-extract writes into the lock file of the work directory
// at path.
std::string work_mark_of(const std::string& path)
{
    struct stat directory{};
    struct stat lock{};
    // Both the directory and its lock file must exist, since the mark is made of their numbers;
    // otherwise there is no mark and the result is empty.
    if (stat(path.c_str(), &directory) != 0 || stat((path + "/lock").c_str(), &lock) != 0)
        return "";
    // The mark names the device, the directory's inode and the lock's inode, for example
    // "velmora-extract work directory 2049 777 778". Copied into another directory it no longer
    // fits, while a rename of the directory changes none of the three numbers.
    return "velmora-extract work directory " + std::to_string(directory.st_dev) + " "
        + std::to_string(directory.st_ino) + " " + std::to_string(lock.st_ino) + "\n";
}

// The states a lock can be left in: no lock file at all, one with the right mark, an empty one,
// and one whose mark names a different directory.
enum class lock_kind { none, marked, unmarked, marked_for_another };

// A work directory as a killed run leaves it: a lock file (marked as
// velmora-extract marks it, unless asked otherwise), a snapshot and a
// staging tree of some depth.
void leave_work_directory(const std::string& path, lock_kind lock)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // An empty lock is made first because its own inode number is part of the mark written below;
    // the mark cannot be computed before the file exists.
    if (lock != lock_kind::none)
        write_file(path + "/lock", {});
    if (lock == lock_kind::marked || lock == lock_kind::marked_for_another) {
        std::string mark = work_mark_of(path);
        // The fixed words take 31 characters, so the search from there finds the space behind the
        // device number. Putting a 1 after that space changes the directory's inode: "2049 777
        // 778" becomes "2049 1777 778". The form stays valid and just the number is wrong.
        if (lock == lock_kind::marked_for_another)
            mark.replace(mark.find(' ', 31), 1, " 1");
        write_file(path + "/lock", {mark.begin(), mark.end()});
    }
    write_file(path + "/snapshot", bytes_of("snapshot"));
    std::string deep = path + "/staging";
    // Ten nested levels, each with a file, make sure that the removal has to descend and cannot
    // get by with deleting one level.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
        write_file(deep + "/f", bytes_of("x"));
        deep += "/d";
    }
}

TEST(StaleWorkDirectories, OnlyThoseOfThisUserWithAFreeLockAreRemoved)
{
    scratch_dir outputs;
    scratch_dir elsewhere;
    // The names that count end in eight lower-case hexadecimal digits. The variants further down
    // miss that by one thing each: an upper-case digit, seven digits, nine digits, or a changed
    // letter in the prefix.
    const std::string free_lock = ".velmora-extract-0000000a";
    const std::string held_lock = ".velmora-extract-0000000b";
    const std::string no_lock = ".velmora-extract-0000000c";
    const std::string foreign = ".velmora-extract-0000000d";
    const std::string other_name = ".velmora-extract-0000000E";
    const std::string short_name = ".velmora-extract-0000000";
    const std::string long_name = ".velmora-extract-0000000a0";
    const std::string other_prefix = ".velmora-extrakt-0000000a";
    // A marked lock with a second link is no lock this program made.
    const std::string linked_lock = ".velmora-extract-00000015";
    const std::string link = ".velmora-extract-0000000f";
    const std::string unmarked = ".velmora-extract-00000011";
    const std::string marked_for_another = ".velmora-extract-00000012";
    // A lock that is no regular file is nobody's free lock.
    const std::string lock_directory = ".velmora-extract-00000013";
    const std::string lock_fifo = ".velmora-extract-00000014";
    for (const std::string& name :
         {free_lock, held_lock, foreign, other_name, short_name, long_name, other_prefix, linked_lock})
        leave_work_directory(outputs / name, lock_kind::marked);
    ASSERT_EQ(::link((outputs / linked_lock + "/lock").c_str(), (outputs / linked_lock + "/second").c_str()), 0);
    for (const std::string& name : {no_lock, lock_directory, lock_fifo})
        leave_work_directory(outputs / name, lock_kind::none);
    ASSERT_EQ(mkdir((outputs / lock_directory + "/lock").c_str(), 0700), 0);
    // Opening a FIFO for reading waits for a writer unless told otherwise, so this row also shows
    // that a run does not get stuck on such a lock.
    ASSERT_EQ(mkfifo((outputs / lock_fifo + "/lock").c_str(), 0600), 0);
    leave_work_directory(outputs / unmarked, lock_kind::unmarked);
    leave_work_directory(outputs / marked_for_another, lock_kind::marked_for_another);
    leave_work_directory(elsewhere / "target", lock_kind::marked);
    // The link's name has the right form and its target holds a marked, free lock, so the one
    // thing that speaks against removal is that it is a link.
    ASSERT_EQ(symlink((elsewhere / "target").c_str(), (outputs / link).c_str()), 0);
    // Everything listed must still be there afterwards. The directory with the free lock is left
    // out on purpose, as it is the one that has to go.
    std::vector<std::string> kept = {held_lock, no_lock,    other_name,         short_name,
                                     link,      unmarked,   marked_for_another, lock_directory,
                                     lock_fifo, long_name,  other_prefix,       linked_lock};
    if (geteuid() == 0) {
        ASSERT_EQ(chown((outputs / foreign).c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    } else {
        // Without another user, the row is one more free lock.
        ASSERT_EQ(rename((outputs / foreign).c_str(), (outputs / ".velmora-extract-00000010").c_str()), 0);
    }
    unique_fd held(open((outputs / held_lock + "/lock").c_str(), O_RDONLY | O_CLOEXEC));
    // A flock lock belongs to the open file description, so it conflicts with the attempt of
    // extract_to even though both happen in this process. The descriptor has to stay open until
    // the run is over, or the directory would count as stale.
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    const tree target_before = tree_of(elsewhere.path());

    velmora::helper_options options;
    options.helper = real_helper();
    const velmora::result r = velmora::extract_to(options, fixture_path("extract/nested.7z"), outputs / "out");
    EXPECT_EQ(r.outcome, status::extracted) << r.detail;
    kept.push_back("out");
    // The names are compared as a sorted list, while the rows above were collected in the order in
    // which they were made.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(outputs.path()), kept);
    EXPECT_EQ(tree_of(elsewhere.path()), target_before) << "a link is not followed";
}

TEST(StaleWorkDirectories, AUsersDirectoryRenamedToAWorkDirectorysNameIsNeverRemoved)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs another user";
    // A shared directory that anyone may write to, without the sticky bit:
    // another user may rename what the caller keeps there.
    scratch_dir shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 0777), 0);
    scratch_dir inputs;
    // The tree is meant to resemble a work directory: it has a free file called lock, but that
    // file holds "x" and no mark. The summary counts 2 files and 1 + 4 = 5 bytes.
    const std::string archive = write_script(inputs, "tree f:lock:600:x f:photo.jpg:600:jpeg", summary_of(2, 2, 5));
    velmora::result r = velmora::extract_to(fake_options(), archive, shared / "photos");
    ASSERT_EQ(r.outcome, status::extracted) << r.detail;
    const tree before = tree_of(shared / "photos");

    const std::string renamed = ".velmora-extract-0badf00d";
    const int moved = in_child([&] {
        // The group is changed first, because after setuid the process no longer has the privilege
        // to change it. The distinct codes tell a failed change of user from a failed rename.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 90;
        return rename((shared / "photos").c_str(), (shared / renamed).c_str()) == 0 ? 0 : 91;
    });
    ASSERT_EQ(moved, 0);

    // A second extraction beside the renamed directory is what makes the program look for stale
    // work directories there.
    r = velmora::extract_to(fake_options(), archive, shared / "second");
    ASSERT_EQ(r.outcome, status::extracted) << r.detail;
    EXPECT_EQ(tree_of(shared / renamed), before) << "the caller's photos were taken for a stale work directory";
}

// --- the work directory by descriptor -------------------------------------

// Another user, who may write to DESTINATION's directory, swaps every new
// work directory, as soon as it appears, with an empty one of their own
// (one renameat2 with RENAME_EXCHANGE), and once the snapshot has been
// copied into it, replaces the snapshot with their own archive. Ends when
// stop appears; the exit status says whether anything was swapped at all.
int swap_work_directories(const std::string& shared, const std::vector<std::uint8_t>& their_archive)
{
    // Each failure has an exit code of its own: 90 for the change of user, 91 for the watch, 92
    // for reading events, 93 when nothing was swapped and 94 when no new directory could be
    // prepared.
    if (setgid(65534) != 0 || setuid(65534) != 0)
        return 90;
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, shared.c_str(), IN_CREATE | IN_ONLYDIR) < 0)
        return 91;
    int swaps = 0;
    std::string theirs;
    // Makes the next directory to swap in, with its archive beside it, numbered by the swaps so
    // far. The separate chmod undoes what the umask took from mkdir's mode. The watch is set
    // before the swap and stays with the directory when its name changes, so the snapshot written
    // into it later is still reported.
    const auto prepare = [&] {
        theirs = shared + "/theirs-" + std::to_string(swaps);
        write_file(theirs + ".7z", their_archive);
        return mkdir(theirs.c_str(), 0777) == 0 && chmod(theirs.c_str(), 0777) == 0
            && inotify_add_watch(watch, theirs.c_str(), IN_CLOSE_WRITE) >= 0;
    };
    // The first directory is ready before any event is read, so the swap costs a single system
    // call when a work directory appears.
    if (!prepare())
        return 94;
    std::map<std::string, std::string> planted; // archive to plant, by the name of a swapped directory
    // The events are read in place through a pointer to inotify_event, so the buffer needs that
    // type's alignment.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t got = read(watch, buffer, sizeof buffer);
        if (got <= 0)
            return 92;
        // One read can return several events of different lengths. The position moves past the
        // header and the padded name before anything else, so each continue below goes on with the
        // next event.
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len > 0 ? event->name : "";
            if (name == "stop")
                return swaps > 0 ? 0 : 93;
            // A snapshot that has just been closed was written into a swapped directory, since the
            // watches for this event are set on those directories. Renaming the archive over it
            // replaces the contents under the same name.
            if ((event->mask & IN_CLOSE_WRITE) != 0 && name == "snapshot") {
                // In one of their directories, now under a work directory's name.
                for (const auto& [work, archive] : planted)
                    rename(archive.c_str(), (shared + "/" + work + "/snapshot").c_str());
                continue;
            }
            if (name.rfind(".velmora-extract-", 0) != 0)
                continue;
            // The exchange is atomic, so the name exists at every moment. If it fails, for
            // instance because the run has already removed its directory, the prepared one is
            // unused and serves for the next event.
            if (syscall(SYS_renameat2, AT_FDCWD, theirs.c_str(), AT_FDCWD, (shared + "/" + name).c_str(),
                        RENAME_EXCHANGE) != 0)
                continue;
            // This must come before prepare(), which changes theirs to the next directory. The
            // assignment replaces the whole map, so just the latest swap is remembered.
            planted = {{name, theirs + ".7z"}};
            ++swaps;
            if (!prepare())
                return 94;
        }
    }
}

TEST(WorkDirectory, AWorkDirectorySwappedByAnotherUserIsNeverUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs another user";
    scratch_dir shared;
    // Writable by everyone, without the sticky bit.
    ASSERT_EQ(chmod(shared.path().c_str(), 0777), 0);
    const std::string path = shared.path();
    // A fork copies unwritten stdio buffers, so flushing first keeps earlier output from existing
    // in both processes.
    std::fflush(nullptr);
    const pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0)
        _exit(swap_work_directories(path, read_file(fixture_path("../../samples/sample.7z"))));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the watch is in place

    velmora::helper_options options;
    options.helper = real_helper();
    int extracted = 0;
    int failed = 0;
    for (int run = 0; run < 100; ++run) {
        const std::string destination = shared / ("out-" + std::to_string(run));
        const velmora::result r = velmora::extract_to(options, fixture_path("extract/nested.7z"), destination);
        // Two outcomes are allowed: the caller's own archive was extracted in full, or the run
        // failed as a system error and made no destination. Which one occurs depends on timing, so
        // neither count is fixed.
        if (r.outcome == status::extracted) {
            ++extracted;
            EXPECT_EQ(tree_of(destination), nested_tree) << "run " << run << ": their archive was extracted";
        } else {
            ++failed;
            EXPECT_EQ(r.outcome, status::system_error) << "run " << run << ": " << r.detail;
            struct stat ignored{};
            EXPECT_NE(lstat(destination.c_str(), &ignored), 0) << "run " << run;
        }
    }
    // Creating this name is itself the event that ends the other process, so it must follow the
    // last run and precede the wait.
    ASSERT_EQ(mkdir((shared / "stop").c_str(), 0700), 0);
    const int raw = wait_for(attacker);
    // If no swap ever happened the hundred runs would have shown nothing, so exit code 93 makes
    // the test fail.
    EXPECT_EQ(exit_code_of(raw), 0) << "the other user never swapped a work directory";
    EXPECT_EQ(extracted + failed, 100);
    std::printf("[          ] swapped work directories: %d runs failed, %d extracted from their own\n", failed,
                extracted);
}

TEST(WorkDirectory, OnlyTheDirectoryJustMadeIsAccepted)
{
    scratch_dir parent;
    unique_fd directory(open(parent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct row {
        const char* name;
        std::function<void(const std::string&)> make; // makes parent/name
        bool accepted;
        bool needs_root;
    };
    // Extra mode bits alone do not disqualify a new directory, as they are cleared on acceptance;
    // contents, another type, a link or another owner do.
    const std::vector<row> rows = {
        {"fresh", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, true, false},
        {"fresh_set_group_id_and_open",
         [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); ASSERT_EQ(chmod(p.c_str(), 02777), 0); },
         true, false},
        {"with_a_subdirectory",
         [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); ASSERT_EQ(mkdir((p + "/d").c_str(), 0700), 0); },
         false, false},
        {"a_link_to_a_fresh_one",
         [&](const std::string& p) {
             // The target would be accepted by itself, so the refusal can come from nothing but
             // the link.
             ASSERT_EQ(mkdir((parent / "real").c_str(), 0700), 0);
             ASSERT_EQ(symlink((parent / "real").c_str(), p.c_str()), 0);
         },
         false, false},
        {"a_file", [](const std::string& p) { write_file(p, {}); }, false, false},
        {"another_users",
         [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); },
         false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.needs_root && geteuid() != 0)
            continue;
        const std::string name = std::string("w-") + r.name;
        r.make(parent / name);
        // A fresh guard for each row makes the check below meaningful: a refused directory must
        // leave it without a descriptor, not merely return false.
        velmora::fd_guard work;
        const bool accepted = velmora::open_work_directory(directory.get(), name.c_str(), work);
        EXPECT_EQ(accepted, r.accepted);
        EXPECT_EQ(work.valid(), r.accepted);
        if (accepted) {
            struct stat status{};
            // The mode is read through the returned descriptor, so it is that of the directory
            // actually opened. For the row made with 02777 this shows that the extra bits were
            // taken away.
            ASSERT_EQ(fstat(work.get(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0700u) << "no set-group-ID bit, nothing for group or others";
        }
    }
}

// --- a work directory that cannot be removed after the rename -------------

TEST(WorkDirectory, OneThatCannotBeRemovedAfterTheRenameIsASuccessWithADetail)
{
    scratch_dir outputs;
    const std::string destination = outputs / "out";
    // The refusal is set up in a child, so it ends with that process and the later run in the test
    // itself can remove directories again. Codes 10 to 13 say which step failed.
    const int code = in_child([&] {
        if (!refuse_unlinkat(AT_REMOVEDIR, EBUSY))
            return 10;
        velmora::helper_options options;
        options.helper = real_helper();
        const velmora::result r = velmora::extract_to(options, fixture_path("extract/nested.7z"), destination);
        if (r.outcome != status::extracted)
            return 11;
        // The tree was already in place when the removal failed, so the outcome stays a success
        // and the detail alone carries the error, here the text for EBUSY.
        if (r.detail.find("could not be removed: Device or resource busy") == std::string::npos)
            return 12;
        return r.totals.entries == 6 ? 0 : 13;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(tree_of(destination), nested_tree);
    const std::vector<std::string> left = work_directories_in(outputs.path());
    ASSERT_EQ(left.size(), 1u);
    // Just removals of directories are refused, so the snapshot could still be deleted, and
    // staging had become the destination. The lock stays, which lets a later run recognise the
    // directory as stale.
    EXPECT_EQ(names_in(outputs / left[0]), std::vector<std::string>{"lock"}) << "only a free lock file is left";

    // Its lock is free, so the next run beside it removes it.
    velmora::helper_options options;
    options.helper = real_helper();
    EXPECT_EQ(velmora::extract_to(options, fixture_path("extract/nested.7z"), outputs / "again").outcome,
              status::extracted);
    // The remaining directory and the second run's own are both gone, while the first destination
    // is untouched.
    EXPECT_EQ(names_in(outputs.path()), (std::vector<std::string>{"again", "out"}));
}

} // namespace
