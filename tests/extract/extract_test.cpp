// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The extraction loop, in process (where the snapshot size and the declared
// count can be set exactly) and through the helper binary.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "extract/extract.h"
#include "paths/registry.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

using tree = std::map<std::string, std::string>;

std::string extract_fixture(const std::string& name) { return fixture_path("extract/" + name); }

// Six entries: three files holding 5 + 0 + 3 = 8 bytes, and three directories. A value is the
// kind, the mode and, for a file, its content after a space, so the empty file's value ends in
// that space.
const tree nested_tree = {
    {"top", "d 0700"},          {"top/b.txt", "f 0600 hello"},   {"top/empty.txt", "f 0600 "},
    {"top/empty_dir", "d 0700"}, {"top/sub", "d 0700"},           {"top/sub/a.txt", "f 0600 abc"},
};

// extract_archive on a file, with the registry emptied before and after.
class InProcess : public ::testing::Test {
protected:
    // Keys outlive a test object, and the tests read key_count as the count of a single run, so
    // each one has to start from an empty registry.
    void SetUp() override { forget_all(); }
    void TearDown() override { forget_all(); }

    // The snapshot size is the caller's claim, not the file's real size, which lets a test set the
    // ratio limit to the byte. A declared count of 0 means none was given. Results land in files,
    // bytes and why. The open check is an EXPECT because a gtest ASSERT cannot be used in a
    // function that returns a value.
    refusal extract(const std::string& archive, std::uint64_t snapshot_size, std::uint64_t declared)
    {
        unique_fd snapshot(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        unique_fd staging_fd(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(snapshot.valid() && staging_fd.valid());
        return extract_archive(snapshot.get(), staging_fd.get(), snapshot_size, declared, files, bytes, why);
    }

    std::uint64_t file_size(const std::string& path)
    {
        struct stat status{};
        EXPECT_EQ(stat(path.c_str(), &status), 0);
        return static_cast<std::uint64_t>(status.st_size);
    }

    scratch_dir scratch;
    // Must stay declared after scratch: members are initialised in declaration order, and this one
    // is made from it.
    std::string staging = make_staging(scratch);
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    fault why = passed; // the rule that refused the last extraction
};

TEST_F(InProcess, CountsFilesDirectoriesAndBytes)
{
    const std::string archive = extract_fixture("nested.7z");
    ASSERT_EQ(extract(archive, file_size(archive), 0), refusal::none);
    EXPECT_EQ(key_count, 6u);
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(tree_of(staging), nested_tree);
}

TEST_F(InProcess, DeclaredCountMustMatchWhenGiven)
{
    const std::string archive = extract_fixture("nested.7z");
    struct count_case {
        std::uint64_t declared;
        refusal expected;
    };
    // One entry too many and one too few are both refused; 0 switches the comparison off.
    for (const count_case c : {count_case{6, refusal::none}, count_case{7, refusal::end_marker},
                               count_case{5, refusal::end_marker}, count_case{0, refusal::none}}) {
        SCOPED_TRACE(c.declared);
        scratch_dir again;
        // The last round left its tree behind, so each round extracts into a new directory. Both
        // extract() and the checks follow the member.
        staging = make_staging(again);
        forget_all();
        // An accepted round leaves 3 and 8 here; zeroed so that the check after a refusal cannot
        // see the earlier round's counts.
        files = 0;
        bytes = 0;
        EXPECT_EQ(extract(archive, file_size(archive), c.declared), c.expected);
        // The count is judged at the end: every entry is there either way.
        EXPECT_EQ(tree_of(staging), nested_tree);
        if (c.expected != refusal::none) {
            EXPECT_EQ(why.rule, fault_rule::extract_entry_count);
            EXPECT_EQ(files, 0u) << "counters are dropped on refusal";
        }
    }
}

TEST_F(InProcess, RatioLimitCountsTheEntryBeingAdmitted)
{
    // 134,217,728 bytes need a snapshot of at least 587,203 bytes:
    // 587,203 * 200 + 16,777,216 = 134,217,816.
    const std::string archive = extract_fixture("file_at_limit.7z");
    // One byte less of snapshot allows 587,202 * 200 + 16,777,216 = 134,217,616 bytes, 112 short
    // of the file.
    EXPECT_EQ(extract(archive, 587'202, 0), refusal::ratio_limit);
    EXPECT_EQ(why.rule, fault_rule::extract_ratio);
    EXPECT_TRUE(tree_of(staging).empty()) << "refused before anything was created";

    // The refused run created nothing, so staging can be used again; only the registry is reset.
    forget_all();
    EXPECT_EQ(extract(archive, 587'203, 0), refusal::none);
    EXPECT_EQ(bytes, max_file_size);
    EXPECT_EQ(file_size(staging + "/big.bin"), max_file_size);
}

TEST_F(InProcess, TotalLimitIncludesTheEntryBeingAdmitted)
{
    // Four files of 134,217,728 bytes are exactly the total limit.
    constexpr std::uint64_t largest_snapshot = 268'435'456;
    // At 200 bytes for each snapshot byte, this snapshot size allows over 53 GB, so the ratio
    // cannot refuse before the total of 4 * 134,217,728 = 536,870,912 is reached.
    ASSERT_EQ(extract(extract_fixture("total_at_limit.7z"), largest_snapshot, 0), refusal::none);
    EXPECT_EQ(bytes, max_total_size);

    scratch_dir again;
    staging = make_staging(again);
    forget_all();
    // One byte more after them: refused at the fifth entry, the four stay.
    EXPECT_EQ(extract(extract_fixture("total_over_limit.7z"), largest_snapshot, 0), refusal::size_limit);
    EXPECT_EQ(why.rule, fault_rule::extract_size);
    // Entries are numbered from 0, so 4 is the fifth. The key count stays at 4 because the refused
    // entry adds no key.
    EXPECT_EQ(why.entry, 4u);
    EXPECT_EQ(key_count, 4u);
    EXPECT_EQ(file_size(staging + "/d.bin"), max_file_size);
    struct stat status{};
    EXPECT_NE(stat((staging + "/e.bin").c_str(), &status), 0);
}

TEST_F(InProcess, PerFileLimitComesBeforeTheRatio)
{
    // The ratio would allow over 53 GB at this snapshot size, so the refusal has to come from a
    // size limit.
    EXPECT_EQ(extract(extract_fixture("file_over_limit.7z"), 268'435'456, 0), refusal::size_limit);
    EXPECT_EQ(why.rule, fault_rule::extract_size);
    EXPECT_TRUE(tree_of(staging).empty());
}

// Staging that already holds a name an entry needs (the host's staging is
// new and empty, so only tampering makes one): whatever stands there is
// neither replaced nor entered, and the entry is refused with the create
// sentence, a directory as much as a file.
struct standing_case {
    const char* name;
    const char* directory;  // made in staging first; null for none
    const char* file;       // written in staging first ("x")
};

TEST_F(InProcess, AnEntryWhoseNameStandsIsRefusedByTheCreateRule)
{
    const std::string archive = extract_fixture("nested.7z");
    for (const standing_case c : {standing_case{"a_file_where_a_directory_goes", nullptr, "top"},
                                  standing_case{"a_file_where_a_file_goes", "top", "top/b.txt"},
                                  standing_case{"a_file_where_a_nested_directory_goes", "top", "top/sub"}}) {
        SCOPED_TRACE(c.name);
        scratch_dir again;
        staging = make_staging(again);
        forget_all();
        if (c.directory != nullptr) {
            ASSERT_EQ(mkdir((staging + "/" + c.directory).c_str(), 0700), 0);
        }
        write_file(staging + "/" + c.file, {'x'});
        const tree before = tree_of(staging);
        EXPECT_EQ(extract(archive, file_size(archive), 0), refusal::create);
        EXPECT_EQ(why.rule, fault_rule::extract_create);
        // The name that stood is unchanged, and nothing was made below it.
        const tree after = tree_of(staging);
        EXPECT_EQ(after.at(c.file), before.at(c.file));
        for (const auto& [path, kind] : after) {
            EXPECT_FALSE(path.starts_with(std::string(c.file) + "/")) << path;
        }
        EXPECT_GE(after.size(), before.size());
    }
    // The twin: the same archive into an empty staging.
    scratch_dir again;
    staging = make_staging(again);
    forget_all();
    EXPECT_EQ(extract(archive, file_size(archive), 0), refusal::none);
    EXPECT_EQ(tree_of(staging), nested_tree);
}

// Takes the sentence without its newline. Standard output must be empty, so a refused run prints
// no JSON summary, not even for entries already written.
void expect_refusal(const helper_run& run, const std::string& sentence)
{
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, sentence + "\n");
    EXPECT_EQ(run.out, "");
}

TEST(EndToEnd, NestedTreeWithEmptyFileAndDirectory)
{
    scratch_dir scratch;
    const std::string staging = make_staging(scratch);
    const helper_run run = run_extract(extract_fixture("nested.7z"), staging);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "{\"version\":1,\"entries\":6,\"files\":3,\"bytes\":8}\n");
    EXPECT_EQ(tree_of(staging), nested_tree);
}

TEST(EndToEnd, RefusalAfterEarlierEntriesLeavesThemInPlace)
{
    scratch_dir scratch;
    const std::string staging = make_staging(scratch);
    // README.TXT comes first; Readme.txt folds onto the same key.
    expect_refusal(run_extract(extract_fixture("case_collision.7z"), staging),
                   refusal_sentence(refusal::path));
    EXPECT_EQ(tree_of(staging), (tree{{"README.TXT", "f 0600 second"}}));
}

// The name becomes part of the gtest test name, so it must be unique and use only letters, digits
// and underscores.
struct refusal_case {
    const char* name;
    const char* fixture;
    const char* sentence;
    friend void PrintTo(const refusal_case& row, std::ostream* out) { *out << row.name; }
};

class EndToEndRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(EndToEndRefusal, RefusesBeforeCreatingTheEntry)
{
    const refusal_case& c = GetParam();
    scratch_dir scratch;
    const std::string staging = make_staging(scratch);
    expect_refusal(run_extract(extract_fixture(c.fixture), staging), c.sentence);
    // Each archive in the table has to be refused before its first creation, or this check fails;
    // a case that leaves earlier entries behind needs a test of its own, like the collision above.
    EXPECT_TRUE(tree_of(staging).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndToEndRefusal,
    ::testing::Values(
        refusal_case{"file_over_limit", "file_over_limit.7z", refusal_sentence(refusal::size_limit)},
        // 20 KB of snapshot allows about 20 MB; the file alone is 128 MiB.
        refusal_case{"file_at_limit_small_snapshot", "file_at_limit.7z", refusal_sentence(refusal::ratio_limit)},
        refusal_case{"symbolic_link", "symlink.7z", refusal_sentence(refusal::entry_kind)}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
