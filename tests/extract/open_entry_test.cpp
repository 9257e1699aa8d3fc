// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// open_entry against what may already stand in staging: every case names the
// tree before, the entry, whether a descriptor comes back, and the tree after.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "extract/extract.h"
#include "support/files.h"

namespace {

using tree = std::map<std::string, std::string>;

// Counts what readdir returns for /proc/self/fd, which includes "." and ".." and the descriptor
// that opendir holds for the listing itself. With only 0, 1 and 2 open the result is 6, so a count
// means something only when compared with another count from this function.
std::size_t open_descriptors()
{
    std::size_t count = 0;
    DIR* listing = opendir("/proc/self/fd");
    while (readdir(listing) != nullptr)
        ++count;
    closedir(listing);
    return count;
}

// In after, a string gives the kind of the entry, then its mode, then a file's contents: "f 0600
// x" is a new file holding the byte the test body writes, and "f 0640 old" is one that file_at
// left there.
struct entry_case {
    const char* name;
    std::function<void(const std::string& root, const std::string& outside)> before;
    const char* path;
    bool is_directory;
    bool opens;
    tree after; // staging afterwards, links shown as "l"
    // GoogleTest finds this through argument-dependent lookup and prints the case name for a
    // failed parameter instead of its raw bytes.
    friend void PrintTo(const entry_case& row, std::ostream* out) { *out << row.name; }
};

void nothing(const std::string&, const std::string&) {}

class OpenEntry : public ::testing::TestWithParam<entry_case> {};

// Opened or refused, a case goes through the same final checks: no descriptor left over, staging
// exactly as listed, and nothing made in outside, the directory that the link cases point into.
TEST_P(OpenEntry, CreatesBelowRootWithoutFollowingOrReplacing)
{
    const entry_case& c = GetParam();
    scratch_dir scratch;
    const std::string root = make_staging(scratch);
    const std::string outside = make_staging(scratch, "outside");
    c.before(root, outside);
    unique_fd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(root_fd.valid());
    // Taken once root_fd is open, because that descriptor is still open at the second count.
    // Counting before it would make each case look one descriptor too high.
    const std::size_t descriptors = open_descriptors();

    unique_fd result(open_entry(root_fd.get(), c.path, c.is_directory));
    EXPECT_EQ(result.valid(), c.opens);
    if (result.valid()) {
        // F_GETFL returns the status flags together with the access mode, so the mask is needed
        // before comparing with O_RDONLY or O_WRONLY.
        const int access = fcntl(result.get(), F_GETFL) & O_ACCMODE;
        struct stat status{};
        ASSERT_EQ(fstat(result.get(), &status), 0);
        if (c.is_directory) {
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(access, O_RDONLY);
        } else {
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_size, 0);
            EXPECT_EQ(access, O_WRONLY);
            // Ties the descriptor to the path: the byte written here must turn up in tree_of(root)
            // as the x of "f 0600 x".
            EXPECT_EQ(write(result.get(), "x", 1), 1);
        }
    }
    // Has to come before the second count, which would otherwise be one higher in the cases that
    // open.
    result.reset();
    // Only the descriptor it returned outlived the call.
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(tree_of(root), c.after);
    EXPECT_TRUE(tree_of(outside).empty()) << "something was created through a link";
}

void file_at(const std::string& path)
{
    write_file(path, {'o', 'l', 'd'});
    // chmod fixes the mode whatever the umask is. 0640 differs from the 0600 expected of new
    // files, so a file that was replaced or given a new mode shows up in the tree even if its text
    // were the same.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
}
void dir_at(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }
// The target need not exist. file_over_link points to outside/new, which is absent, so an open
// that followed the link would create it there and the check on outside would fail.
void link_at(const std::string& target, const std::string& path) { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenEntry,
    ::testing::Values(
        entry_case{"new_file_with_parent", nothing, "docs/a.txt", false, true,
                   {{"docs", "d 0700"}, {"docs/a.txt", "f 0600 x"}}},
        entry_case{"new_directory_chain", nothing, "a/b/c", true, true,
                   {{"a", "d 0700"}, {"a/b", "d 0700"}, {"a/b/c", "d 0700"}}},
        entry_case{"parent_made_earlier",
                   [](const std::string& root, const std::string&) { dir_at(root + "/docs"); },
                   "docs/a.txt", false, true, {{"docs", "d 0700"}, {"docs/a.txt", "f 0600 x"}}},
        entry_case{"existing_directory_entry",
                   [](const std::string& root, const std::string&) { dir_at(root + "/docs"); },
                   "docs", true, true, {{"docs", "d 0700"}}},
        entry_case{"file_over_file",
                   [](const std::string& root, const std::string&) { file_at(root + "/a"); },
                   "a", false, false, {{"a", "f 0640 old"}}},
        entry_case{"file_over_directory",
                   [](const std::string& root, const std::string&) { dir_at(root + "/a"); },
                   "a", false, false, {{"a", "d 0700"}}},
        entry_case{"file_over_link",
                   [](const std::string& root, const std::string& outside) { link_at(outside + "/new", root + "/a"); },
                   "a", false, false, {{"a", "l"}}},
        entry_case{"directory_over_file",
                   [](const std::string& root, const std::string&) { file_at(root + "/a"); },
                   "a", true, false, {{"a", "f 0640 old"}}},
        entry_case{"directory_over_link_to_directory",
                   [](const std::string& root, const std::string& outside) { link_at(outside, root + "/a"); },
                   "a", true, false, {{"a", "l"}}},
        entry_case{"parent_is_file",
                   [](const std::string& root, const std::string&) { file_at(root + "/a"); },
                   "a/b", false, false, {{"a", "f 0640 old"}}},
        entry_case{"parent_is_link_to_directory",
                   [](const std::string& root, const std::string& outside) { link_at(outside, root + "/a"); },
                   "a/b", false, false, {{"a", "l"}}},
        entry_case{"deeper_parent_is_link",
                   [](const std::string& root, const std::string& outside) {
                       // The first parent is a real directory and the link sits one level below
                       // it, so a check of the first component alone would not refuse this path.
                       dir_at(root + "/a");
                       link_at(outside, root + "/a/b");
                   },
                   "a/b/c", true, false, {{"a", "d 0700"}, {"a/b", "l"}}},
        entry_case{"sibling_left_alone",
                   [](const std::string& root, const std::string&) {
                       // The name c is used at two depths: a/c is an old file, while a/b/c is a
                       // directory still to be made. Looking up c below a instead of below a/b
                       // would run into the file.
                       dir_at(root + "/a");
                       file_at(root + "/a/c");
                   },
                   "a/b/c/d", false, true,
                   {{"a", "d 0700"}, {"a/b", "d 0700"}, {"a/b/c", "d 0700"}, {"a/b/c/d", "f 0600 x"}, {"a/c", "f 0640 old"}}}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
