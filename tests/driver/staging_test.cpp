// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "driver/staging.h"
#include "support/files.h"

namespace {

struct listing_case {
    const char* name;
    const char* entry;   // created inside the directory, or nullptr
    bool directory;      // entry is a directory rather than a file
    bool empty;

    friend void PrintTo(const listing_case& row, std::ostream* out) { *out << row.name; }
};

class EmptyDirectory : public ::testing::TestWithParam<listing_case> {};

TEST_P(EmptyDirectory, OnlyDotAndDotDotAreIgnored)
{
    const listing_case c = GetParam();
    scratch_dir scratch;
    if (c.entry != nullptr) {
        const std::string path = scratch / c.entry;
        if (c.directory)
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        else
            write_file(path, {});
    }
    unique_fd fd(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(empty_directory(fd.get()), c.empty);
    // The descriptor stays open and positioned for another look.
    struct stat status{};
    EXPECT_EQ(fstat(fd.get(), &status), 0);
    EXPECT_EQ(empty_directory(fd.get()), c.empty);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyDirectory,
    ::testing::Values(listing_case{"nothing", nullptr, false, true},
                      listing_case{"plain_file", "a", false, false},
                      listing_case{"hidden_file", ".hidden", false, false},
                      listing_case{"three_dots", "...", false, false},
                      listing_case{"two_dots_and_letter", "..a", false, false},
                      listing_case{"subdirectory", "d", true, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(EmptyDirectory, UnlistableDescriptorIsNotEmpty)
{
    scratch_dir scratch;
    // An O_PATH descriptor names the directory but cannot be listed.
    unique_fd fd(open(scratch.path().c_str(), O_PATH | O_DIRECTORY));
    ASSERT_TRUE(fd.valid());
    EXPECT_FALSE(empty_directory(fd.get()));
}

} // namespace
