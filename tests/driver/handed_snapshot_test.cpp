// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The helper binary given its snapshot as an inherited descriptor
// (--extract-fd N, --explain-fd N): only a memory file sealed against
// writing, growing and shrinking, or a file whose description holds a read
// lease, of an admitted size, is taken, and the run is then the one a path
// snapshot with the same bytes gives.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "driver/phase_order_cases.h"
#include "support/files.h"
#include "support/process.h"

namespace {

const std::string usage = "Usage: velmora-archive-helper --extract private-snapshot private-staging\n";
const std::string input = "Input must be one regular archive below 256 MB.\n";
const std::string envelope = "Archive envelope is incomplete, encrypted, unsafe, or unsupported.\n";
const std::string sample_summary = "{\"version\":1,\"entries\":3,\"files\":2,\"bytes\":8}\n";

constexpr int write_grow_shrink = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;

// A descriptor the helper inherits (no close-on-exec), closed at the end.
class inherited {
public:
    explicit inherited(int fd) : fd_(fd) {}
    ~inherited()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    inherited(const inherited&) = delete;
    inherited& operator=(const inherited&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] std::string number() const { return std::to_string(fd_); }

private:
    int fd_;
};

std::vector<std::uint8_t> sample_bytes() { return read_file(sample_archive()); }

// A memory file holding bytes (or, with size >= 0, that many zero bytes,
// costing no memory), with the given seals added; its position is left at
// the end of what was written.
int memory_file(const std::vector<std::uint8_t>& bytes, int seals, off_t size = -1, unsigned flags = MFD_ALLOW_SEALING)
{
    const int fd = memfd_create("handed-snapshot-test", flags);
    if (fd < 0)
        return -1;
    if (size >= 0 ? ftruncate(fd, size) != 0
                  : write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return -1;
    }
    if (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The sample in a file, open read-only with a read lease on that open
// description (let go again when asked).
int leased_file(const scratch_dir& dir, bool let_go)
{
    write_file(dir / "archive.7z", sample_bytes());
    const int fd = open((dir / "archive.7z").c_str(), O_RDONLY);
    if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0 || (let_go && fcntl(fd, F_SETLEASE, F_UNLCK) != 0)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

struct handed_case {
    const char* name;
    std::function<int(const scratch_dir&)> make; // the descriptor to hand over; -1 for none
    std::string sentence;                        // empty: the sample's summary
    friend void PrintTo(const handed_case& row, std::ostream* out) { *out << row.name; }
};

class HandedSnapshot : public ::testing::TestWithParam<handed_case> {};

TEST_P(HandedSnapshot, OnlyOneThatCannotChangeOfAdmittedSize)
{
    const handed_case& c = GetParam();
    scratch_dir scratch;
    inherited snapshot(c.make(scratch));
    ASSERT_FALSE(HasFatalFailure());
    const std::string staging = make_staging(scratch);
    const std::string number = snapshot.get() >= 0 ? snapshot.number() : "900";
    const helper_run run = run_helper({"--extract-fd", number, staging});
    if (c.sentence.empty()) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, sample_summary);
        EXPECT_FALSE(tree_of(staging).empty());
        return;
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.sentence);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(tree_of(staging).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandedSnapshot,
    ::testing::Values(
        handed_case{"all_three_seals", [](const scratch_dir&) { return memory_file(sample_bytes(), write_grow_shrink); },
                    ""},
        handed_case{"seals_themselves_sealed",
                    [](const scratch_dir&) { return memory_file(sample_bytes(), write_grow_shrink | F_SEAL_SEAL); }, ""},
        // The maker's position is left at the end: the helper reads from the start.
        handed_case{"position_at_the_end",
                    [](const scratch_dir&) {
                        const int fd = memory_file(sample_bytes(), write_grow_shrink);
                        return fd >= 0 && lseek(fd, 0, SEEK_END) > 0 ? fd : -1;
                    },
                    ""},
        handed_case{"no_write_seal",
                    [](const scratch_dir&) { return memory_file(sample_bytes(), F_SEAL_GROW | F_SEAL_SHRINK); }, input},
        handed_case{"no_grow_seal",
                    [](const scratch_dir&) { return memory_file(sample_bytes(), F_SEAL_WRITE | F_SEAL_SHRINK); }, input},
        handed_case{"no_shrink_seal",
                    [](const scratch_dir&) { return memory_file(sample_bytes(), F_SEAL_WRITE | F_SEAL_GROW); }, input},
        handed_case{"future_write_seal_instead_of_write",
                    [](const scratch_dir&) {
                        return memory_file(sample_bytes(), F_SEAL_FUTURE_WRITE | F_SEAL_GROW | F_SEAL_SHRINK);
                    },
                    input},
        handed_case{"no_seal", [](const scratch_dir&) { return memory_file(sample_bytes(), 0); }, input},
        // Without MFD_ALLOW_SEALING the only seal is F_SEAL_SEAL itself.
        handed_case{"never_sealable",
                    [](const scratch_dir&) { return memory_file(sample_bytes(), 0, -1, 0); }, input},
        handed_case{"regular_file_on_disk",
                    [](const scratch_dir& dir) {
                        write_file(dir / "archive.7z", sample_bytes());
                        return open((dir / "archive.7z").c_str(), O_RDONLY);
                    },
                    input},
        handed_case{"regular_file_under_a_read_lease",
                    [](const scratch_dir& dir) { return leased_file(dir, false); }, ""},
        handed_case{"regular_file_whose_lease_was_let_go",
                    [](const scratch_dir& dir) { return leased_file(dir, true); }, input},
        handed_case{"directory", [](const scratch_dir& dir) { return open(dir.path().c_str(), O_RDONLY | O_DIRECTORY); },
                    input},
        handed_case{"pipe",
                    [](const scratch_dir&) {
                        int ends[2];
                        if (pipe(ends) != 0)
                            return -1;
                        close(ends[1]);
                        return ends[0];
                    },
                    input},
        handed_case{"not_open", [](const scratch_dir&) { return -1; }, input},
        handed_case{"sealed_and_empty", [](const scratch_dir&) { return memory_file({}, write_grow_shrink, 0); },
                    input},
        handed_case{"sealed_largest_admitted",
                    [](const scratch_dir&) { return memory_file({}, write_grow_shrink, 268'435'456); }, envelope},
        handed_case{"sealed_one_byte_too_large",
                    [](const scratch_dir&) { return memory_file({}, write_grow_shrink, 268'435'457); }, input}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(HandedSnapshot, TheDescriptorOperandIsANumberFromThreeTo1023)
{
    scratch_dir scratch;
    const std::string staging = make_staging(scratch);
    inherited snapshot(memory_file(sample_bytes(), write_grow_shrink));
    ASSERT_GE(snapshot.get(), 3);
    const std::vector<std::vector<std::string>> wrong = {
        {"--extract-fd", "0" + snapshot.number(), staging},
        {"--extract-fd", "+" + snapshot.number(), staging},
        {"--extract-fd", "-" + snapshot.number(), staging},
        {"--extract-fd", snapshot.number() + "x", staging},
        {"--extract-fd", " " + snapshot.number(), staging},
        {"--extract-fd", "", staging},
        {"--extract-fd", "0", staging},
        {"--extract-fd", "1", staging},
        {"--extract-fd", "2", staging},
        {"--extract-fd", "1024", staging},
        {"--extract-fd", "4294967299", staging},
        {"--extract-fd", snapshot.number()},
        {"--extract-fd", snapshot.number(), staging, "extra"},
        {"--Extract-fd", snapshot.number(), staging},
        {"--extract-fd=" + snapshot.number(), staging},
        {"--extract_fd", snapshot.number(), staging},
    };
    for (const auto& arguments : wrong) {
        SCOPED_TRACE(arguments[0] + " `" + arguments[1] + "`");
        const helper_run run = run_helper(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, usage);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(tree_of(staging).empty());
}

// The same bytes as a path and as a handed memory file give the same
// streams, status and staged tree, in both modes.
TEST(HandedSnapshot, RunsAsThePathFormDoes)
{
    const std::vector<std::vector<std::uint8_t>> archives = {
        sample_bytes(),
        {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4, 1, 2, 3}, // a cut-short 7-Zip start header
        {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00},       // a RAR5 signature alone
    };
    for (const auto& bytes : archives) {
        for (const bool explain : {false, true}) {
            SCOPED_TRACE(std::to_string(bytes.size()) + (explain ? " bytes, explain" : " bytes, extract"));
            scratch_dir scratch;
            write_file(scratch / "snapshot", bytes);
            const std::string by_path = make_staging(scratch, "by-path");
            const std::string by_descriptor = make_staging(scratch, "by-descriptor");
            inherited snapshot(memory_file(bytes, write_grow_shrink));
            ASSERT_GE(snapshot.get(), 3);
            const helper_run path_run = run_helper({explain ? "--explain" : "--extract", scratch / "snapshot", by_path});
            const helper_run fd_run
                = run_helper({explain ? "--explain-fd" : "--extract-fd", snapshot.number(), by_descriptor});
            EXPECT_EQ(fd_run.status, path_run.status);
            EXPECT_EQ(fd_run.out, path_run.out);
            EXPECT_EQ(fd_run.err, path_run.err);
            EXPECT_EQ(tree_of(by_descriptor), tree_of(by_path));
        }
    }
}

} // namespace
