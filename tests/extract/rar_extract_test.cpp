// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// RAR4 and RAR5 archives written by the builders, read through the real
// archive reader: whole runs through the helper, and the entry policy in
// process, where the snapshot size can be set exactly.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdint>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "support/faults.h"
#include "common/file_checks.h"
#include "common/unique_fd.h"
#include "extract/extract.h"
#include "paths/registry.h"
#include "support/child.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

using enum fault_rule;

using tree = std::map<std::string, std::string>;

const tree docs_tree = {{"docs", "d 0700"}, {"docs/a.txt", "f 0600 abc"}, {"b.txt", "f 0600 hello"}};

TEST(RarEndToEnd, BothFormatsExtractDirectoriesAndFiles)
{
    const struct {
        const char* name;
        byte_vector archive;
    } cases[] = {
        {"rar4", rar4_archive().dir("docs").file("docs/a.txt", "abc").file("b.txt", "hello").bytes()},
        // The RAR5 reader is never asked for a directory's data.
        {"rar5", rar5_archive().dir("docs").file("docs/a.txt", "abc").file("b.txt", "hello").bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir scratch;
        write_file(scratch / "archive", c.archive);
        const std::string staging = make_staging(scratch);
        const helper_run run = run_extract(scratch / "archive", staging);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "{\"version\":1,\"entries\":3,\"files\":2,\"bytes\":8}\n");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(tree_of(staging), docs_tree);
    }
}

TEST(RarEndToEnd, ManyFilesUnderALowDescriptorLimit)
{
    // The descriptors kept for directories are sized from what is free: under
    // a limit of 20 they must not starve the creation of the next entry.
    rar5_archive archive;
    for (int i = 0; i < 100; ++i)
        archive.file("f" + std::to_string(i), std::to_string(i));
    scratch_dir scratch;
    write_file(scratch / "archive", archive.bytes());
    const std::string staging = make_staging(scratch);
    const int result = in_child([&] {
        const rlimit few{20, 20};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0)
            return 3;
        const helper_run run = run_extract(scratch / "archive", staging);
        return run.status == 0 && run.out == "{\"version\":1,\"entries\":100,\"files\":100,\"bytes\":190}\n" ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    const tree staged = tree_of(staging);
    EXPECT_EQ(staged.size(), 100u);
    EXPECT_EQ(staged.at("f42"), "f 0600 42");
}

TEST(RarEndToEnd, FileLongerThanSeveralWriteBackStepsArrivesWhole)
{
    // Many 1 MiB steps handed to early write-back, then an odd tail that only
    // the fsync writes: every byte must arrive, in order, under confinement.
    constexpr std::size_t size = 9 * 1'048'576 + 12'345;
    const std::string contents = pseudo_random_text(size, 0x1234'5678);
    scratch_dir scratch;
    write_file(scratch / "archive", rar5_archive().file("big.bin", contents).bytes());
    const std::string staging = make_staging(scratch);
    const helper_run run = run_extract(scratch / "archive", staging);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "{\"version\":1,\"entries\":1,\"files\":1,\"bytes\":" + std::to_string(size) + "}\n");
    EXPECT_EQ(run.status, 0);
    const std::vector<std::uint8_t> got = read_file(staging + "/big.bin");
    EXPECT_TRUE(got == std::vector<std::uint8_t>(contents.begin(), contents.end())) << "size " << got.size();
}

TEST(RarEndToEnd, RefusalAfterWrittenEntriesKeepsThem)
{
    // A raw name may hold "..": the envelope passes it, the path policy does not.
    scratch_dir scratch;
    write_file(scratch / "archive", rar5_archive().file("a.txt", "abc").file("b/../c", "x").bytes());
    const std::string staging = make_staging(scratch);
    const helper_run run = run_extract(scratch / "archive", staging);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refusal_line(refusal::path));
    EXPECT_EQ(tree_of(staging), (tree{{"a.txt", "f 0600 abc"}}));
}

// A RAR4 file that declares size bytes but carries none: the size and ratio
// rules judge the declaration before any data is read, and a declaration they
// pass shows as the content refusal when the data falls short.
rar4_archive declaring(std::uint64_t size)
{
    rar4_file_options options;
    options.unpacked_size = size;
    options.large = size > 0xFFFF'FFFF;
    return rar4_archive().file("big", "", options);
}

class RarInProcess : public ::testing::Test {
protected:
    void SetUp() override { forget_all(); }
    void TearDown() override { forget_all(); }

    refusal extract(const byte_vector& archive, std::uint64_t snapshot_size)
    {
        forget_all();
        // No envelope walk ran here: no records of file headers to match.
        file_check_count = 0;
        scratch_dir scratch;
        write_file(scratch / "archive", archive);
        staging = make_staging(scratch);
        unique_fd snapshot(open((scratch / "archive").c_str(), O_RDONLY | O_CLOEXEC));
        unique_fd staging_fd(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(snapshot.valid() && staging_fd.valid());
        const refusal result = extract_archive(snapshot.get(), staging_fd.get(), snapshot_size, 0, files, bytes, why);
        created = tree_of(staging);
        return result;
    }

    std::string staging;
    tree created;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    fault why = passed; // the rule that refused the last extraction
};

struct limit_case {
    const char* name;
    byte_vector archive;
    std::uint64_t snapshot_size;
    refusal expected;
    fault_rule refused_by; // the rule behind the refusal, of entry 0
};

TEST_F(RarInProcess, DeclaredSizesAgainstTheLimits)
{
    constexpr std::uint64_t big_snapshot = 268'435'456;
    rar4_file_options sized_directory;
    sized_directory.unpacked_size = 1;
    const limit_case cases[] = {
        {"file_at_limit", declaring(max_file_size).bytes(), big_snapshot, refusal::content, extract_length},
        {"file_over_limit", declaring(max_file_size + 1).bytes(), big_snapshot, refusal::size_limit, extract_size},
        // The reader itself refuses a size that does not fit its signed type.
        {"negative_size", declaring(0xFFFF'FFFF'FFFF'FFFF).bytes(), big_snapshot, refusal::header, extract_header},
        {"sized_directory", rar4_archive().dir("d", sized_directory).bytes(), big_snapshot, refusal::size_limit,
         extract_size},
        // 8 * 200 + 16,777,216 = 16,778,816
        {"ratio_at_smallest_snapshot", declaring(16'778'816).bytes(), 8, refusal::content, extract_length},
        {"ratio_over_smallest_snapshot", declaring(16'778'817).bytes(), 8, refusal::ratio_limit, extract_ratio},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract(c.archive, c.snapshot_size), c.expected);
        EXPECT_EQ(why.rule, c.refused_by);
        EXPECT_EQ(why.entry, 0u);
        if (c.expected != refusal::content) {
            EXPECT_TRUE(created.empty()) << "a refused declaration creates nothing";
        }
    }
}

struct entry_case {
    const char* name;
    byte_vector archive;
    refusal expected;
    fault_rule refused_by; // the rule behind the refusal, of entry 1 unless the end checks refused
    tree after;
};

rar4_archive with_file(std::string_view contents, rar4_file_options options)
{
    return rar4_archive().file("ok.txt", "ok").file("f", contents, options);
}

TEST_F(RarInProcess, EntryDataAndEndOfArchive)
{
    rar4_file_options short_data;
    short_data.unpacked_size = 10;
    rar4_file_options long_data;
    long_data.unpacked_size = 2;
    rar4_file_options password;
    password.flags = rar4::file_password;
    rar4_archive no_files;
    rar4_archive broken = rar4_archive().file("ok.txt", "ok").file("f", "abc");
    broken.blocks.back().bad_crc = true;

    const tree ok = {{"ok.txt", "f 0600 ok"}};
    const entry_case cases[] = {
        {"data_shorter_than_declared", with_file("abc", short_data).bytes(), refusal::content, extract_length,
         {{"ok.txt", "f 0600 ok"}, {"f", "f 0600 abc"}}},
        // Nothing beyond the declared size reaches the file.
        {"data_longer_than_declared", with_file("abcdef", long_data).bytes(), refusal::content, extract_data,
         {{"ok.txt", "f 0600 ok"}, {"f", "f 0600 "}}},
        {"encrypted_entry", with_file("abc", password).bytes(), refusal::entry_kind, extract_entry_encrypted, ok},
        {"broken_header", broken.bytes(), refusal::header, extract_header, ok},
        {"no_entries", no_files.bytes(), refusal::end_marker, extract_no_entries, {}},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract(c.archive, 268'435'456), c.expected);
        EXPECT_EQ(why.rule, c.refused_by);
        EXPECT_EQ(why.entry, c.refused_by == extract_no_entries ? no_entry : 1u);
        EXPECT_EQ(created, c.after);
    }
}

// RAR5 file headers the envelope walk refuses before extraction (links) or
// cannot match (no walk ran: no record says an untyped entry is no
// directory): the entry rules behind the walk still name each kind.
TEST_F(RarInProcess, EntryKindsBehindTheWalk)
{
    const auto redirection = [](std::string_view name, std::uint64_t type, std::string_view target) {
        byte_writer record;
        record.raw(vint_bytes(type)).raw(vint_bytes(0)).raw(vint_bytes(target.size())).text(target);
        rar5_file_options options;
        options.extra = rar5_record(rar5::record_redirection, record.bytes);
        return rar5_file_header(name, {}, options);
    };
    const auto with_mode = [](std::string_view name, std::uint64_t mode) {
        rar5_header h = rar5_file_header(name, {});
        // File flags, unpacked size (0) and the mode are the first three vints.
        const byte_vector flags = vint_bytes(rar5::file_data_crc);
        const std::size_t mode_at = flags.size() + vint_bytes(0).size();
        const byte_vector old_mode = vint_bytes(0100644);
        const byte_vector new_mode = vint_bytes(mode);
        h.fields.erase(h.fields.begin() + static_cast<std::ptrdiff_t>(mode_at),
                       h.fields.begin() + static_cast<std::ptrdiff_t>(mode_at + old_mode.size()));
        h.fields.insert(h.fields.begin() + static_cast<std::ptrdiff_t>(mode_at), new_mode.begin(), new_mode.end());
        return h;
    };
    const tree ok = {{"ok.txt", "f 0600 ok"}};
    const entry_case cases[] = {
        {"unix_symlink", rar5_archive().file("ok.txt", "ok").header(redirection("l", 1, "ok.txt")).bytes(),
         refusal::entry_kind, extract_symlink, ok},
        {"hard_link", rar5_archive().file("ok.txt", "ok").header(redirection("l", 4, "ok.txt")).bytes(),
         refusal::entry_kind, extract_hardlink, ok},
        {"socket_mode", rar5_archive().file("ok.txt", "ok").header(with_mode("s", 0140644)).bytes(),
         refusal::entry_kind, extract_socket, ok},
        {"untyped_without_the_walk", rar5_archive().file("ok.txt", "ok").header(with_mode("u", 0644)).bytes(),
         refusal::entry_kind, extract_entry_kind, ok},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract(c.archive, 268'435'456), c.expected);
        EXPECT_EQ(why.rule, c.refused_by);
        EXPECT_EQ(why.entry, 1u);
        EXPECT_EQ(created, c.after);
    }
}

} // namespace

namespace {

// Entries that share some of their directories with the one before, go back
// to an earlier branch, and go deeper than the descriptors kept between
// entries can reach (63 directories and a file): every entry lands where its
// path says, each directory once.
TEST(RarEndToEnd, NearbyEntriesReuseTheDirectoriesTheyShare)
{
    std::string deep;
    for (int i = 0; i < 63; ++i)
        deep += "d" + std::to_string(i) + "/";
    rar5_archive archive;
    archive.file("a/b/c/f1", "1")
        .file("a/b/c/f2", "2")
        .file("a/x/f3", "3")
        .dir("a/b/c/e")
        .file("a/b/c/f4", "4")
        .file("a/b/f5", "5")
        .file(deep + "f6", "6")
        .file(deep + "f7", "7")
        .file("d0/d1/f8", "8")
        .file(deep.substr(0, deep.size() - 4) + "f9", "9")
        .file("g", "0");
    scratch_dir scratch;
    write_file(scratch / "archive", archive.bytes());
    const std::string staging = make_staging(scratch);
    const helper_run run = run_extract(scratch / "archive", staging);
    EXPECT_EQ(run.err, "");
    // Every node made is an entry of the summary, the unlisted directories too.
    EXPECT_EQ(run.out, "{\"version\":1,\"entries\":78,\"files\":10,\"bytes\":10}\n");
    const tree staged = tree_of(staging);
    EXPECT_EQ(staged.size(), 10u + 5u + 63u); // files, a a/b a/b/c a/b/c/e a/x, the deep chain
    EXPECT_EQ(staged.at("a/b/c/f1"), "f 0600 1");
    EXPECT_EQ(staged.at("a/b/c/f4"), "f 0600 4");
    EXPECT_EQ(staged.at("a/b/c/e"), "d 0700");
    EXPECT_EQ(staged.at("a/x/f3"), "f 0600 3");
    EXPECT_EQ(staged.at("a/b/f5"), "f 0600 5");
    EXPECT_EQ(staged.at(deep + "f6"), "f 0600 6");
    EXPECT_EQ(staged.at(deep + "f7"), "f 0600 7");
    EXPECT_EQ(staged.at("d0/d1/f8"), "f 0600 8");
    EXPECT_EQ(staged.at(deep.substr(0, deep.size() - 4) + "f9"), "f 0600 9");
    EXPECT_EQ(staged.at("g"), "f 0600 0");
}

} // namespace
