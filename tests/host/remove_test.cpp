// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// remove_tree_at: everything below goes, nothing a link points at does.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "support/child.h"
#include "host/host.h"
#include "host/program.h"
#include "host/tree_walk.h"
#include "support/failing_call.h"
#include "support/files.h"

namespace {

using tree = std::map<std::string, std::string>;

void make_dir(const std::string& path, mode_t mode = 0700)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// An outside directory that links below the doomed tree point into.
struct outside_target {
    scratch_dir dir;
    outside_target()
    {
        make_dir(dir / "keep");
        write_file(dir / "keep/precious", {'p'});
        write_file(dir / "file", {'f'});
    }
    [[nodiscard]] tree contents() const { return tree_of(dir.path()); }
};

TEST(RemoveTree, RemovesEverythingBelowAndFollowsNoLink)
{
    outside_target outside;
    const tree before = outside.contents();
    scratch_dir scratch;
    make_dir(scratch / "doomed");
    make_dir(scratch / "doomed/a");
    make_dir(scratch / "doomed/a/b");
    write_file(scratch / "doomed/a/b/file", {'x'});
    write_file(scratch / "doomed/top", {});
    make_dir(scratch / "doomed/empty");
    ASSERT_EQ(symlink((outside.dir / "keep").c_str(), (scratch / "doomed/a/to_dir").c_str()), 0);
    ASSERT_EQ(symlink((outside.dir / "file").c_str(), (scratch / "doomed/to_file").c_str()), 0);
    ASSERT_EQ(symlink("missing", (scratch / "doomed/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((scratch / "doomed/a/fifo").c_str(), 0600), 0);
    // Deep enough to need several rounds of the walk.
    std::string deep = scratch / "doomed/deep";
    for (int i = 0; i < 40; ++i) {
        make_dir(deep);
        deep += "/d";
    }
    // A read-only directory the owner can still empty.
    make_dir(scratch / "doomed/readonly", 0500);
    unique_fd root(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid());
    ASSERT_TRUE(velmora::remove_tree_at(root.get(), "doomed"));
    EXPECT_TRUE(names_in(scratch.path()).empty());
    EXPECT_EQ(outside.contents(), before);
}

TEST(RemoveTree, ALinkAtTheTopIsRemovedAsALink)
{
    outside_target outside;
    const tree before = outside.contents();
    scratch_dir scratch;
    ASSERT_EQ(symlink((outside.dir / "keep").c_str(), (scratch / "link").c_str()), 0);
    unique_fd root(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(velmora::remove_tree_at(root.get(), "link"));
    EXPECT_TRUE(names_in(scratch.path()).empty());
    EXPECT_EQ(outside.contents(), before);
}

TEST(RemoveTree, MissingNameIsSuccessAndAFileIsRemoved)
{
    scratch_dir scratch;
    write_file(scratch / "file", {'x'});
    make_dir(scratch / "keep");
    unique_fd root(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(velmora::remove_tree_at(root.get(), "missing"));
    EXPECT_TRUE(velmora::remove_tree_at(root.get(), "file"));
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"keep"});
}

// A chain of depth directories "d" below root/name, each holding a file, made
// by descriptor since its path is longer than any path a call takes.
void make_chain(int root, const char* name, int depth)
{
    ASSERT_EQ(mkdirat(root, name, 0700), 0);
    unique_fd current(openat(root, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < depth; ++level) {
        const int file = openat(current.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        close(file);
        ASSERT_EQ(mkdirat(current.get(), "d", level % 7 == 0 ? 0500 : 0700), 0);
        unique_fd inner(openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(inner.valid()) << "level " << level;
        current = std::move(inner);
    }
}

TEST(RemoveTree, NoDepthIsTooDeep)
{
    // Far past any old recursion limit, with read-only levels on the way.
    scratch_dir scratch;
    unique_fd root(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    make_chain(root.get(), "deep", 3'000);
    ASSERT_TRUE(velmora::remove_tree_at(root.get(), "deep")) << std::strerror(errno);
    EXPECT_TRUE(names_in(scratch.path()).empty());
}

TEST(RemoveTree, WideDirectoriesOfDirectoriesAllGo)
{
    // More entries than one read of a directory returns, many of them
    // non-empty directories, so that reading resumes after every descent.
    scratch_dir scratch;
    make_dir(scratch / "wide");
    for (int i = 0; i < 3'000; ++i) {
        const std::string name = scratch / ("wide/entry-with-a-long-name-" + std::to_string(i));
        if (i % 3 == 0) {
            make_dir(name);
            write_file(name + "/inner", {'x'});
        } else {
            write_file(name, {});
        }
    }
    unique_fd root(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(velmora::remove_tree_at(root.get(), "wide")) << std::strerror(errno);
    EXPECT_TRUE(names_in(scratch.path()).empty());
}

TEST(RemoveTree, AFailureKeepsTheErrnoOfTheCallThatFailed)
{
    // A file deep down cannot be unlinked: the answer is that call's EROFS,
    // not what the directories above it said.
    scratch_dir scratch;
    unique_fd root(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    make_chain(root.get(), "deep", 600);
    const int code = in_child([&] {
        if (!refuse_unlinkat(0, EROFS))
            return 10;
        if (velmora::remove_tree_at(root.get(), "deep"))
            return 11;
        return errno == EROFS ? 0 : 12;
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(velmora::remove_tree_at(root.get(), "deep"));
}

// A removal whose call is refused fails with that call's error and leaves
// what it could not remove: an empty directory whose own removal is refused
// (no flag to clear explains it), a file whose removal is refused, at the
// top or below the directory emptied, a directory below it that cannot be
// opened or listed, and the copy of its descriptor the walk reads through.
TEST(RemoveTree, ARefusedRemovalOrOpenFailsWithItsError)
{
    enum class layout { directory, file, file_inside, directory_inside };
    struct row {
        const char* name;
        long nr;
        int argument_index;
        std::uint32_t argument;
        layout made;
        bool emptying; // empty_directory_at on "d", else remove_tree_at of "d"
    };
    const row rows[] = {
        {"directory_removal", SYS_unlinkat, 2, AT_REMOVEDIR, layout::directory, false},
        {"file_removal_at_the_top", SYS_unlinkat, 2, 0, layout::file, false},
        {"file_removal_inside", SYS_unlinkat, 2, 0, layout::file_inside, true},
        {"inner_directory_open", SYS_openat, 2, static_cast<std::uint32_t>(velmora::directory_flags),
         layout::directory_inside, true},
        {"listing", SYS_getdents64, -1, 0, layout::file_inside, true},
        {"listing_below_the_top", SYS_getdents64, -1, 0, layout::file_inside, false},
        {"descriptor_copy", SYS_fcntl, 1, F_DUPFD_CLOEXEC, layout::file_inside, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir scratch;
        if (r.made == layout::file)
            write_file(scratch / "d", {'d'});
        else
            make_dir(scratch / "d");
        if (r.made == layout::file_inside)
            write_file(scratch / "d/f", {'f'});
        if (r.made == layout::directory_inside) {
            make_dir(scratch / "d/e");
            write_file(scratch / "d/e/f", {'f'});
        }
        const tree before = tree_of(scratch.path());
        unique_fd root(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        unique_fd d(open((scratch / "d").c_str(), O_RDONLY | O_CLOEXEC));
        const int code = in_child([&] {
            if (!refuse_system_call(r.nr, EPERM, r.argument_index, r.argument))
                return 10;
            if (r.emptying ? velmora::empty_directory_at(d.get(), nullptr) : velmora::remove_tree_at(root.get(), "d"))
                return 11;
            return errno == EPERM ? 0 : 12;
        });
        EXPECT_EQ(code, 0) << "11: success claimed, 12: another error";
        EXPECT_EQ(tree_of(scratch.path()), before);
    }
}

} // namespace
