// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// remove_tree_at: everything below goes, nothing a link points at does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "host/host.h"
#include "host/program.h"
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

} // namespace
