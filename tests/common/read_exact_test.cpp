// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// read_exact_at directly: the bounds of the file and of off_t, and, through
// a wrapped pread (the test links with --wrap=pread), the partial reads and
// interrupted calls that a regular file on a local disk never gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "common/read_exact.h"
#include "common/unique_fd.h"
#include "support/files.h"

// What the wrapped pread does at each of its next calls: fail with EINTR, or
// read at most `most` bytes; the real pread once the script is empty.
struct pread_step {
    bool interrupted = false;
    std::size_t most = 0;
};
namespace {
std::deque<pread_step> script;
std::vector<off_t> offsets_asked; // of every call while a script ran
bool scripted = false;
} // namespace

extern "C" ssize_t __real_pread(int fd, void* buffer, std::size_t n, off_t offset);
extern "C" ssize_t __wrap_pread(int fd, void* buffer, std::size_t n, off_t offset)
{
    if (!scripted)
        return __real_pread(fd, buffer, n, offset);
    offsets_asked.push_back(offset);
    if (script.empty())
        return __real_pread(fd, buffer, n, offset);
    const pread_step step = script.front();
    script.pop_front();
    if (step.interrupted) {
        errno = EINTR;
        return -1;
    }
    return __real_pread(fd, buffer, n < step.most ? n : step.most, offset);
}

namespace {

constexpr std::uint64_t off_t_max = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// A file of `size` bytes, byte i being i % 251.
struct numbered_file {
    scratch_dir dir;
    unique_fd fd;
    explicit numbered_file(std::size_t size)
    {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i % 251);
        write_file(dir / "f", bytes);
        fd.reset(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    }
};

struct bounds_case {
    const char* name;
    std::size_t file_size;
    std::size_t n;
    std::uint64_t offset;
    bool ok;

    friend void PrintTo(const bounds_case& row, std::ostream* out) { *out << row.name; }
};

class ReadExactAt : public ::testing::TestWithParam<bounds_case> {};

// On success the bytes are exactly the file's at offset; on failure the call
// says so. Either way the descriptor's own file offset has not moved.
TEST_P(ReadExactAt, ReadsExactlyTheBytesAtTheOffsetOrFails)
{
    const bounds_case c = GetParam();
    numbered_file file(c.file_size);
    ASSERT_TRUE(file.fd.valid());
    std::vector<std::uint8_t> buffer(c.n + 1, 0xEE);
    EXPECT_EQ(read_exact_at(file.fd.get(), buffer.data(), c.n, c.offset), c.ok);
    if (c.ok) {
        for (std::size_t i = 0; i < c.n; ++i)
            ASSERT_EQ(buffer[i], static_cast<std::uint8_t>((c.offset + i) % 251)) << "byte " << i;
    }
    EXPECT_EQ(buffer[c.n], 0xEE) << "nothing is written past n";
    EXPECT_EQ(lseek(file.fd.get(), 0, SEEK_CUR), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadExactAt,
    ::testing::Values(bounds_case{"whole_file", 1000, 1000, 0, true},
                      bounds_case{"first_byte", 1000, 1, 0, true},
                      bounds_case{"last_byte", 1000, 1, 999, true},
                      bounds_case{"ends_at_the_end", 1000, 10, 990, true},
                      bounds_case{"one_byte_past_the_end", 1000, 10, 991, false},
                      bounds_case{"more_than_the_file", 1000, 1001, 0, false},
                      bounds_case{"at_the_end", 1000, 1, 1000, false},
                      bounds_case{"beyond_the_end", 1000, 1, 5000, false},
                      bounds_case{"empty_file", 0, 1, 0, false},
                      bounds_case{"zero_length", 1000, 0, 0, false},
                      bounds_case{"zero_length_at_the_end", 1000, 0, 1000, false},
                      bounds_case{"largest_offset_is_past_the_end", 1000, 1, off_t_max, false},
                      bounds_case{"offset_beyond_off_t", 1000, 1, off_t_max + 1, false},
                      bounds_case{"largest_offset_of_all", 1000, 1, UINT64_MAX, false},
                      bounds_case{"offset_plus_length_beyond_off_t", 1000, 2, off_t_max, false}),
    [](const auto& row) { return std::string(row.param.name); });

struct script_case {
    const char* name;
    std::vector<pread_step> steps;
    std::uint64_t offset;
    std::size_t n;
    bool ok;
    std::vector<off_t> offsets; // every pread's offset, in order

    friend void PrintTo(const script_case& row, std::ostream* out) { *out << row.name; }
};

class ReadExactAtResumes : public ::testing::TestWithParam<script_case> {};

// Partial reads resume just past what arrived; EINTR is repeated at the same
// offset; end of file after a partial read is still a failure.
TEST_P(ReadExactAtResumes, AfterPartialAndInterruptedReads)
{
    const script_case c = GetParam();
    numbered_file file(100);
    ASSERT_TRUE(file.fd.valid());
    std::vector<std::uint8_t> buffer(c.n, 0xEE);
    script.assign(c.steps.begin(), c.steps.end());
    offsets_asked.clear();
    scripted = true;
    const bool ok = read_exact_at(file.fd.get(), buffer.data(), c.n, c.offset);
    scripted = false;
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(offsets_asked, c.offsets);
    if (c.ok) {
        for (std::size_t i = 0; i < c.n; ++i)
            ASSERT_EQ(buffer[i], static_cast<std::uint8_t>((c.offset + i) % 251)) << "byte " << i;
    }
    EXPECT_EQ(lseek(file.fd.get(), 0, SEEK_CUR), 0);
}

constexpr pread_step interrupted{true, 0};
constexpr pread_step at_most(std::size_t n)
{
    return pread_step{false, n};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadExactAtResumes,
    ::testing::Values(
        script_case{"one_read", {}, 10, 20, true, {10}},
        script_case{"interrupted_then_whole", {interrupted}, 10, 20, true, {10, 10}},
        script_case{"interrupted_twice", {interrupted, interrupted}, 0, 5, true, {0, 0, 0}},
        script_case{"partial_reads_resume", {at_most(3), at_most(7)}, 40, 20, true, {40, 43, 50}},
        script_case{"byte_by_byte", {at_most(1), at_most(1), at_most(1)}, 97, 3, true, {97, 98, 99}},
        script_case{"interrupted_between_partial_reads", {at_most(4), interrupted, at_most(4)}, 0, 10, true,
                    {0, 4, 4, 8}},
        script_case{"partial_read_then_end_of_file", {at_most(5)}, 90, 15, false, {90, 95, 100}},
        script_case{"interrupted_then_end_of_file", {interrupted}, 100, 1, false, {100, 100}}),
    [](const auto& row) { return std::string(row.param.name); });

struct descriptor_case {
    const char* name;
    int (*open_one)(const scratch_dir& dir); // the descriptor read; the test closes it

    friend void PrintTo(const descriptor_case& row, std::ostream* out) { *out << row.name; }
};

class ReadExactAtFailingDescriptor : public ::testing::TestWithParam<descriptor_case> {};

TEST_P(ReadExactAtFailingDescriptor, IsAFailure)
{
    scratch_dir dir;
    write_file(dir / "f", std::vector<std::uint8_t>(64, 'x'));
    const unique_fd fd(GetParam().open_one(dir));
    std::uint8_t buffer[8];
    EXPECT_FALSE(read_exact_at(fd.get(), buffer, sizeof buffer, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadExactAtFailingDescriptor,
    ::testing::Values(
        descriptor_case{"no_descriptor", [](const scratch_dir&) { return -1; }},
        descriptor_case{"closed",
                        [](const scratch_dir& dir) {
                            const int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
                            close(fd);
                            return fd;
                        }},
        descriptor_case{"write_only", [](const scratch_dir& dir) { return open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC); }},
        descriptor_case{"directory",
                        [](const scratch_dir& dir) { return open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }},
        descriptor_case{"pipe",
                        [](const scratch_dir&) {
                            int ends[2];
                            if (pipe2(ends, O_CLOEXEC) != 0)
                                return -1;
                            // Bytes to read, which pread refuses to read from a pipe.
                            const bool filled = write(ends[1], "12345678", 8) == 8;
                            close(ends[1]);
                            if (!filled) {
                                close(ends[0]);
                                return -1;
                            }
                            return ends[0];
                        }}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
