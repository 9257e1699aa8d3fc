// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The C interface, through the shared library as another language's
// program loads it: every status as velmora::extract_to gives it, the
// strings copied and released, the progress callback with its context, and
// arguments that cannot be run refused without a run.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <velmora/host_c.h>

#include "host/program.h"
#include "support/files.h"
#include "support/process.h"

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A snapshot for the stand-in helper: a command, then what it writes to
// standard output and, after a NUL, to standard error.
std::string stand_in(const scratch_dir& scratch, const std::string& command, const std::string& out = "",
                     const std::string& err = "")
{
    // The NUL is added as a string of one character, because adding the literal "\0" would add an
    // empty string and the two outputs would run together. For "exit 0" and "nonsense\n" the
    // script holds "exit 0", a newline, "nonsense", a newline and the NUL, with nothing after it
    // for standard error.
    write_file(scratch / "script", bytes_of(command + "\n" + out + std::string(1, '\0') + err));
    return scratch / "script";
}

// What a row expects of velmora_result. The explanation is compared just for being there or not,
// so its wording can change without this table; the sentence is compared in full.
struct outcome {
    velmora_status status;
    velmora_reason reason;
    int signal;
    std::uint64_t entries, files, bytes;
    std::string sentence;
    bool explained;
};

struct row {
    const char* name;
    const char* helper;
    bool explain;
    std::string (*archive)(const scratch_dir&);
    outcome expected;
};

const row rows[] = {
    {"extracted", real_helper(), false,
     [](const scratch_dir&) { return fixture_path("extract/nested.7z"); },
     {VELMORA_STATUS_EXTRACTED, VELMORA_REASON_NONE, 0, 6, 3, 8, "", false}},
    {"refused", real_helper(), false,
     [](const scratch_dir&) { return fixture_path("extract/symlink.7z"); },
     {VELMORA_STATUS_REFUSED, VELMORA_REASON_ENTRY_KIND, 0, 0, 0, 0,
      "Links, special files, sparse or encrypted entries are not accepted.", false}},
    {"refused and explained", real_helper(), true,
     [](const scratch_dir&) { return fixture_path("extract/symlink.7z"); },
     {VELMORA_STATUS_REFUSED, VELMORA_REASON_ENTRY_KIND, 0, 0, 0, 0,
      "Links, special files, sparse or encrypted entries are not accepted.", true}},
    {"crashed", fake_helper(), false, [](const scratch_dir& s) { return stand_in(s, "signal 11"); },
     {VELMORA_STATUS_CRASHED, VELMORA_REASON_NONE, SIGSEGV, 0, 0, 0, "", false}},
    {"protocol error", fake_helper(), false, [](const scratch_dir& s) { return stand_in(s, "exit 0", "nonsense\n"); },
     {VELMORA_STATUS_PROTOCOL_ERROR, VELMORA_REASON_NONE, 0, 0, 0, 0, "", false}},
    {"unknown sentence", fake_helper(), false,
     [](const scratch_dir& s) { return stand_in(s, "exit 2", "", "Something else.\n"); },
     {VELMORA_STATUS_REFUSED, VELMORA_REASON_UNKNOWN, 0, 0, 0, 0, "Something else.", false}},
};

TEST(CInterface, EveryOutcomeAsTheLibraryGivesIt)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir scratch;
        velmora_options options;
        // Initialised before the fields below are set, since velmora_options_init writes over
        // whatever the structure holds.
        velmora_options_init(&options);
        options.helper = r.helper;
        options.explain = r.explain ? 1 : 0;
        velmora_result result;
        // The return value tells whether a run was made, not how it ended: a refusal and a crash
        // also return 0 and are told apart by result.status. The result goes in uninitialised, so
        // the call has to fill in each field read below.
        ASSERT_EQ(velmora_extract(&options, r.archive(scratch).c_str(), (scratch / "out").c_str(), &result), 0);
        EXPECT_EQ(result.status, r.expected.status) << result.detail;
        EXPECT_EQ(result.reason, r.expected.reason);
        EXPECT_EQ(result.signal, r.expected.signal);
        EXPECT_EQ(result.entries, r.expected.entries);
        EXPECT_EQ(result.files, r.expected.files);
        EXPECT_EQ(result.bytes, r.expected.bytes);
        // These stop the test at a null pointer, because building a std::string from one below
        // would be undefined. Texts that do not apply come as empty strings.
        ASSERT_NE(result.sentence, nullptr);
        ASSERT_NE(result.detail, nullptr);
        ASSERT_NE(result.explanation, nullptr);
        EXPECT_EQ(std::string(result.sentence), r.expected.sentence);
        EXPECT_EQ(std::string(result.explanation).empty(), !r.expected.explained) << result.explanation;
        if (r.expected.status == VELMORA_STATUS_PROTOCOL_ERROR) {
            EXPECT_NE(std::string(result.detail), "");
        }
        std::vector<std::string> left = names_in(scratch.path());
        std::erase(left, "script");
        EXPECT_EQ(left, r.expected.status == VELMORA_STATUS_EXTRACTED ? std::vector<std::string>{"out"}
                                                                       : std::vector<std::string>{})
            << "the tree only on success, and no work directory";
        // Releasing also sets the three pointers to null, and this is what makes the second
        // release below harmless.
        velmora_result_free(&result);
        EXPECT_EQ(result.sentence, nullptr);
        EXPECT_EQ(result.detail, nullptr);
        EXPECT_EQ(result.explanation, nullptr);
        velmora_result_free(&result); // released twice is released once
    }
}

TEST(CInterface, AnExistingDestinationIsLeftAlone)
{
    scratch_dir scratch;
    // The destination is a regular file with known contents, so the check below would notice if it
    // were replaced or emptied as well as if it were removed.
    write_file(scratch / "out", bytes_of("mine"));
    velmora_options options;
    velmora_options_init(&options);
    options.helper = real_helper();
    velmora_result result;
    ASSERT_EQ(velmora_extract(&options, fixture_path("extract/nested.7z").c_str(), (scratch / "out").c_str(), &result),
              0);
    EXPECT_EQ(result.status, VELMORA_STATUS_DESTINATION_EXISTS);
    EXPECT_EQ(read_file(scratch / "out"), bytes_of("mine"));
    velmora_result_free(&result);
}

TEST(CInterface, ProgressReachesTheCallbackWithItsContext)
{
    scratch_dir scratch;
    // The script is 200,007 bytes long: 5 for "slow ", 200,000 for the letters, and the newline
    // and the NUL that stand_in adds. The callback has to report this same number as the archive's
    // size.
    const std::string archive = stand_in(scratch, "slow " + std::string(200'000, 's'));
    struct seen {
        int calls = 0;
        std::uint64_t archive_size = 0;
    } seen;
    velmora_options options;
    velmora_options_init(&options);
    options.helper = fake_helper();
    options.progress_interval_ms = 50;
    options.progress_context = &seen;
    // A lambda without captures, as the C interface takes a plain function pointer; the counters
    // are reached through the context instead. The cast says "struct seen" because the variable of
    // that name hides the type.
    options.progress = [](const velmora_progress* progress, void* context) {
        auto* s = static_cast<struct seen*>(context);
        ++s->calls;
        s->archive_size = progress->archive_size;
    };
    velmora_result result;
    ASSERT_EQ(velmora_extract(&options, archive.c_str(), (scratch / "out").c_str(), &result), 0);
    EXPECT_EQ(result.status, VELMORA_STATUS_EXTRACTED) << result.detail;
    EXPECT_GT(seen.calls, 0) << "the stand-in pauses 1.2 s in all";
    EXPECT_EQ(seen.archive_size, 200'007u);
    velmora_result_free(&result);
}

TEST(CInterface, ArgumentsThatCannotRunAreRefusedWithoutARun)
{
    scratch_dir scratch;
    velmora_result result;
    result.sentence = reinterpret_cast<char*>(&result); // a sentinel the call must clear
    // Cleared before each call, so that an EINVAL found afterwards comes from that call and not
    // from an earlier one.
    errno = 0;
    EXPECT_EQ(velmora_extract(nullptr, nullptr, (scratch / "out").c_str(), &result), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(result.sentence, nullptr);
    errno = 0;
    EXPECT_EQ(velmora_extract(nullptr, fixture_path("extract/nested.7z").c_str(), nullptr, &result), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(velmora_extract(nullptr, fixture_path("extract/nested.7z").c_str(), (scratch / "out").c_str(), nullptr),
              -1);
    EXPECT_EQ(errno, EINVAL);
    // Arguments are checked before anything is created: not even a work directory is left.
    EXPECT_TRUE(names_in(scratch.path()).empty());
}

TEST(CInterface, DefaultsNamesAndSentences)
{
    // Some fields are filled with other values first, so the checks below show that the
    // initialiser writes them and does not rely on a zeroed structure.
    velmora_options options;
    options.timeout_ms = 1;
    options.explain = 7;
    velmora_options_init(&options);
    EXPECT_EQ(options.helper, nullptr);
    EXPECT_EQ(options.timeout_ms, 60'000u);
    EXPECT_EQ(options.progress_interval_ms, 250u);
    EXPECT_EQ(options.explain, 0);
    EXPECT_EQ(options.follow_archive_link, 0);
    EXPECT_EQ(options.dash_is_standard_input, 0);
    EXPECT_EQ(options.cancel, nullptr);
    EXPECT_EQ(options.progress, nullptr);

    EXPECT_STREQ(velmora_status_name(VELMORA_STATUS_TIMED_OUT), "timed out");
    // A number with no status or reason behind it gives an empty string, not a null pointer, so a
    // caller can print the answer unchecked. A status that took the number 9 or a reason that took
    // 20 would need these lines changed.
    EXPECT_STREQ(velmora_status_name(9), "");
    EXPECT_STREQ(velmora_status_name(-1), "");
    EXPECT_STREQ(velmora_reason_name(VELMORA_REASON_NO_SPACE), "no_space");
    EXPECT_STREQ(velmora_reason_name(VELMORA_REASON_PATH), "path");
    EXPECT_STREQ(velmora_reason_name(20), "");
    EXPECT_STREQ(velmora_sentence(VELMORA_REASON_INPUT), "Input must be one regular archive below 256 MB.");
    EXPECT_STREQ(velmora_sentence(VELMORA_REASON_NONE), "");
    EXPECT_STREQ(velmora_sentence(-1), "");
    EXPECT_STREQ(velmora_default_helper(), VELMORA_LIBRARY_HELPER);
    EXPECT_STREQ(velmora_version(), VELMORA_LIBRARY_VERSION);
}

} // namespace
