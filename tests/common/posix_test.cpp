// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The POSIX toolkit the helper and the host share: the descriptor type's
// close rules, the listing that tells a failed readdir from the end, and the
// EINTR and write loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/posix.h"
#include "common/unique_fd.h"
#include "support/files.h"

namespace {

[[nodiscard]] bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

TEST(UniqueFd, CloseCheckedReportsTheCloseAndVouchesForNothingWhenEmpty)
{
    scratch_dir dir;
    unique_fd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const int number = fd.get();
    EXPECT_TRUE(fd.close_checked());
    EXPECT_FALSE(fd.valid());
    EXPECT_FALSE(is_open(number));
    // Nothing was closed, so nothing was proven: the empty object says false.
    EXPECT_FALSE(fd.close_checked());
    unique_fd never;
    EXPECT_FALSE(never.close_checked());
}

TEST(UniqueFd, ResetAndDestructionCloseAndKeepErrno)
{
    scratch_dir dir;
    const int first = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int second = dup(first);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        unique_fd fd(first);
        errno = ENOSPC;
        fd.reset(second);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_FALSE(is_open(first));
        EXPECT_TRUE(is_open(second));
        errno = EDQUOT;
    }
    EXPECT_EQ(errno, EDQUOT);
    EXPECT_FALSE(is_open(second));
}

struct listing_case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> directories;

    friend void PrintTo(const listing_case& row, std::ostream* out) { *out << row.name; }
};

class DirectoryListing : public ::testing::TestWithParam<listing_case> {};

[[nodiscard]] std::vector<std::string> list(int fd, bool& failed)
{
    directory_listing listing(unique_fd(dup(fd)));
    std::vector<std::string> names;
    const char* name = nullptr;
    while (listing.next(name))
        names.emplace_back(name);
    failed = listing.failed();
    std::sort(names.begin(), names.end());
    return names;
}

// Every name but "." and ".." exactly once, and a clean end; a second
// listing through another duplicate (which shares the file offset the first
// one moved) starts again from the beginning.
TEST_P(DirectoryListing, GivesEveryNameButDotAndDotDotThenEnds)
{
    const listing_case c = GetParam();
    scratch_dir dir;
    std::vector<std::string> expected;
    for (const std::string& file : c.files) {
        write_file(dir / file, {});
        expected.push_back(file);
    }
    for (const std::string& directory : c.directories) {
        ASSERT_EQ(mkdir((dir / directory).c_str(), 0700), 0);
        expected.push_back(directory);
    }
    std::sort(expected.begin(), expected.end());
    const unique_fd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    for (int round = 0; round < 2; ++round) {
        bool failed = true;
        EXPECT_EQ(list(fd.get(), failed), expected) << "round " << round;
        EXPECT_FALSE(failed) << "round " << round;
    }
    EXPECT_TRUE(is_open(fd.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryListing,
    ::testing::Values(listing_case{"empty", {}, {}},
                      listing_case{"one_file", {"a"}, {}},
                      listing_case{"dot_names_that_are_entries", {".hidden", "...", "..a"}, {}},
                      listing_case{"files_and_directories", {"x", "y"}, {"d", "e"}},
                      listing_case{"many", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, {"sub"}}),
    [](const auto& row) { return std::string(row.param.name); });

struct failure_case {
    const char* name;
    int (*open_one)(const scratch_dir& dir); // the descriptor the listing takes over
    bool opens;                               // fdopendir takes it; readdir fails
    int error;                                // errno after the failure

    friend void PrintTo(const failure_case& row, std::ostream* out) { *out << row.name; }
};

class DirectoryListingFailure : public ::testing::TestWithParam<failure_case> {};

// A listing that fails is never taken for an end: next() stops and failed()
// says why it stopped, with the call's errno.
TEST_P(DirectoryListingFailure, IsToldApartFromTheEnd)
{
    const failure_case c = GetParam();
    scratch_dir dir;
    errno = 0;
    directory_listing listing(unique_fd(c.open_one(dir)));
    EXPECT_EQ(listing.valid(), c.opens);
    const char* name = nullptr;
    EXPECT_FALSE(listing.next(name));
    EXPECT_TRUE(listing.failed());
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(listing.next(name));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryListingFailure,
    ::testing::Values(
        failure_case{"no_descriptor", [](const scratch_dir&) { return -1; }, false, 0},
        failure_case{"regular_file",
                     [](const scratch_dir& dir) {
                         write_file(dir / "f", {});
                         return open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
                     },
                     false, ENOTDIR},
        // An O_PATH descriptor names the directory but cannot be read.
        failure_case{"path_only",
                     [](const scratch_dir& dir) { return open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); },
                     true, EBADF}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WriteAll, WritesEveryByteOrFailsWithWritesErrno)
{
    scratch_dir dir;
    const std::string path = dir / "f";
    std::vector<std::uint8_t> data(300'000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    {
        const unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(write_all(fd.get(), data.data(), data.size()));
        EXPECT_TRUE(write_all(fd.get(), data.data(), 0));
    }
    EXPECT_EQ(read_file(path), data);

    const unique_fd read_only(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    errno = 0;
    EXPECT_FALSE(write_all(read_only.get(), data.data(), 1));
    EXPECT_EQ(errno, EBADF);
}

TEST(RetryInterrupted, RepeatsOnlyEintr)
{
    int calls = 0;
    const auto interrupted_twice = [&] {
        ++calls;
        if (calls <= 2) {
            errno = EINTR;
            return -1;
        }
        return 7;
    };
    EXPECT_EQ(retry_interrupted(interrupted_twice), 7);
    EXPECT_EQ(calls, 3);

    calls = 0;
    const auto fails = [&] {
        ++calls;
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(retry_interrupted(fails), -1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(errno, EIO);
}

} // namespace
