// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The helper runs only with a libarchive its checks are proven against:
// which releases pass, how a release is shown, and the helper end to end
// with the libarchive of this build and with one that reports another
// release (a preloaded archive_version_number).

#include <gtest/gtest.h>

#include <archive.h>
#include <string>
#include <vector>

#include "driver/phase_order_cases.h"
#include "common/fault.h"
#include "extract/reader_version.h"
#include "support/files.h"
#include "support/process.h"

namespace {

const std::string limits = "Required decoder resource limits could not be established.\n";

struct version_row {
    const char* name;
    int version;
    bool proven;
    const char* shown;
};

TEST(ReaderVersion, OnlyTheProvenReleasePasses)
{
    const version_row rows[] = {
        {"proven", 3'006'002, true, "3.6.2"},
        {"patch_before", 3'006'001, false, "3.6.1"},
        {"patch_after", 3'006'003, false, "3.6.3"},
        {"next_minor", 3'007'002, false, "3.7.2"},
        {"previous_minor", 3'005'002, false, "3.5.2"},
        {"next_major", 4'006'002, false, "4.6.2"},
        {"two_digit_parts", 3'010'012, false, "3.10.12"},
        {"zero", 0, false, "0.0.0"},
        {"negative", -1, false, "-1"},
    };
    for (const version_row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(modelled_reader_version(row.version), row.proven);
        char text[32];
        const std::size_t length = reader_version_text(row.version, text, sizeof text);
        EXPECT_EQ(std::string(text, length), row.shown);
    }
}

TEST(ReaderVersion, ShownTextIsCutToItsRoom)
{
    char text[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(reader_version_text(3'006'002, text, sizeof text), 3u);
    EXPECT_STREQ(text, "3.6");
    EXPECT_EQ(reader_version_text(3'006'002, text, 0), 0u);
}

// The library this suite links, and so the one-view tests run against, is
// the proven release, headers and library alike.
TEST(ReaderVersion, ThisBuildRunsWithTheProvenRelease)
{
    EXPECT_EQ(running_reader_version(), ARCHIVE_VERSION_NUMBER);
    EXPECT_TRUE(modelled_reader_version(running_reader_version()));
}

// Skips a test that needs another release preloaded where none can be.
#ifdef VELMORA_STATIC_LIBARCHIVE
#define VELMORA_NEEDS_PRELOAD() GTEST_SKIP() << "the helper links libarchive statically: nothing can be preloaded"
#else
#define VELMORA_NEEDS_PRELOAD() static_cast<void>(0)
#endif

program_run run_with_reader(const std::vector<std::string>& arguments, bool other_release)
{
    std::vector<std::string> argv{helper_path()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment;
    if (other_release)
        environment.push_back(std::string("LD_PRELOAD=") + VELMORA_READER_VERSION_SHIM);
    return run_program(argv, environment);
}

struct mode_row {
    const char* name;
    const char* mode;
    bool other_release;
    int status;
    std::string out;
    std::string err;
};

TEST(ReaderVersion, AnotherReleaseIsRefusedWithTheLimitsSentenceBeforeAnythingIsRead)
{
    VELMORA_NEEDS_PRELOAD();
    const std::string summary = "{\"version\":1,\"entries\":3,\"files\":2,\"bytes\":8}\n";
    const mode_row rows[] = {
        {"extract_proven", "--extract", false, 0, summary, ""},
        {"extract_other", "--extract", true, 2, "", limits},
        {"explain_other", "--explain", true, 2,
         "the helper runs with libarchive 3.7.2, but its checks are proven against libarchive 3.6.2 only "
         "(reader.version)\n",
         limits},
    };
    // The diagnostic line names the rule by its stable name.
    ASSERT_NE(rows[2].out.find(std::string("(") + rule_name(fault_rule::reader_version) + ")"),
              std::string::npos);
    for (const mode_row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir scratch;
        const std::string staging = make_staging(scratch);
        const program_run run = run_with_reader({row.mode, sample_archive(), staging}, row.other_release);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, row.err);
        if (row.status != 0) {
            EXPECT_TRUE(tree_of(staging).empty());
        }
    }
}

// A wrong command line under another release: the limits sentence, as for
// any other limit that could not be put in force.
TEST(ReaderVersion, AnotherReleaseWinsOverAWrongCommandLine)
{
    VELMORA_NEEDS_PRELOAD();
    const program_run run = run_with_reader({"--extract"}, true);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, limits);
}

TEST(ReaderVersion, VersionNamesBothReleasesWithoutRunningAnything)
{
    VELMORA_NEEDS_PRELOAD();
    const struct {
        const char* name;
        bool other_release;
        const char* running;
    } rows[] = {{"proven", false, "3.6.2"}, {"other", true, "3.7.2"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const program_run run = run_with_reader({"--version"}, row.other_release);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, std::string("velmora-archive-helper " VELMORA_TEST_PROJECT_VERSION
                                       " (checks proven against libarchive 3.6.2; running with libarchive ")
                      + row.running + ")\n");
    }
}

TEST(ReaderVersion, VersionTakesNoOtherArgument)
{
    const program_run run = run_with_reader({"--version", "extra"}, false);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Usage: velmora-archive-helper --extract private-snapshot private-staging\n");
}

} // namespace
