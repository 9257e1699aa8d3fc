// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// velmora-extract end to end: a success leaves exactly the extracted tree at
// DESTINATION, and every failure leaves nothing at all beside it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "builders/rar5_builder.h"
#include "host/program.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

using tree = std::map<std::string, std::string>;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Where an archive and a destination live: the archive in one directory,
// the destination's parent in another, so that leftovers are easy to see.
struct workspace {
    scratch_dir inputs;
    scratch_dir outputs;
    [[nodiscard]] std::string destination() const { return outputs / "out"; }
};

program_run extract(const std::vector<std::string>& options, const std::string& archive, const std::string& destination,
                    const std::vector<std::string>& environment = {})
{
    std::vector<std::string> argv{extract_program()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(archive);
    argv.push_back(destination);
    return run_program(argv, environment);
}

program_run extract_with(const char* helper, const std::string& archive, const std::string& destination)
{
    return extract({"--helper", helper}, archive, destination);
}

const tree nested_tree = {
    {"top", "d 0700"},          {"top/b.txt", "f 0600 hello"},   {"top/empty.txt", "f 0600 "},
    {"top/empty_dir", "d 0700"}, {"top/sub", "d 0700"},           {"top/sub/a.txt", "f 0600 abc"},
};

struct success_case {
    const char* name;
    std::function<std::string(const workspace&)> archive; // writes or names the archive
    tree staged;
    std::string summary;
    friend void PrintTo(const success_case& row, std::ostream* out) { *out << row.name; }
};

class ExtractSuccess : public ::testing::TestWithParam<success_case> {};

TEST_P(ExtractSuccess, LeavesExactlyTheTreeAtDestination)
{
    const success_case& c = GetParam();
    workspace w;
    const std::string archive = c.archive(w);
    const std::vector<std::uint8_t> original = read_file(archive);
    const program_run run = extract_with(real_helper(), archive, w.destination());
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(tree_of(w.destination()), c.staged);
    EXPECT_EQ(names_in(w.outputs.path()), std::vector<std::string>{"out"}) << "no snapshot or staging left";
    struct stat status{};
    ASSERT_EQ(stat(w.destination().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(read_file(archive), original) << "the archive itself is only read";
    EXPECT_EQ(run.out, "Extracted " + c.summary + " into " + w.destination() + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ExtractSuccess,
    ::testing::Values(
        success_case{"nested", [](const workspace&) { return fixture_path("extract/nested.7z"); }, nested_tree,
                     "6 entries (3 files, 8 bytes)"},
        success_case{"sample", [](const workspace&) { return fixture_path("../../samples/sample.7z"); },
                     {{"docs", "d 0700"}, {"docs/a.txt", "f 0600 abc"}, {"b.txt", "f 0600 hello"}},
                     "3 entries (2 files, 8 bytes)"},
        // The helper is run with an empty environment; non-ASCII names must
        // still come through.
        success_case{"unicode_names", [](const workspace&) { return fixture_path("unicode_names.7z"); },
                     {{"café.txt", "f 0600 cafe"}, {"日本語.txt", "f 0600 nihongo"}}, "2 entries (2 files, 11 bytes)"},
        success_case{"rar5",
                     [](const workspace& w) {
                         write_file(w.inputs / "a.rar", rar5_archive().dir("d").file("d/x", "xyz").bytes());
                         return w.inputs / "a.rar";
                     },
                     {{"d", "d 0700"}, {"d/x", "f 0600 xyz"}}, "2 entries (1 file, 3 bytes)"},
        // The snapshot is a copy of what the link names, made once.
        success_case{"symbolic_link",
                     [](const workspace& w) {
                         EXPECT_EQ(symlink(fixture_path("extract/nested.7z").c_str(), (w.inputs / "link.7z").c_str()), 0);
                         return w.inputs / "link.7z";
                     },
                     nested_tree, "6 entries (3 files, 8 bytes)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Extract, JsonPrintsTheSummaryAndTotals)
{
    workspace w;
    const program_run run = extract({"--json", "--helper", real_helper()}, fixture_path("extract/nested.7z"), w.destination());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{\"status\":\"extracted\",\"reason\":\"none\",\"sentence\":\"Extracted 6 entries (3 files, 8 bytes) into "
                           + w.destination() + "\",\"exit\":0,\"entries\":6,\"files\":3,\"bytes\":8}\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(tree_of(w.destination()), nested_tree);
}

TEST(Extract, TrailingSlashAndRelativeDestination)
{
    workspace w;
    const program_run slash = extract_with(real_helper(), fixture_path("extract/nested.7z"), w.destination() + "//");
    EXPECT_EQ(slash.status, 0) << slash.err;
    EXPECT_EQ(tree_of(w.destination()), nested_tree);
    // Without a final name there is no new directory to make: a usage error,
    // before anything is opened.
    for (const char* bad : {"/", ".", "..", "x/..", "..//", "", "./."}) {
        SCOPED_TRACE(bad);
        const program_run run = extract_with(real_helper(), fixture_path("extract/nested.7z"), bad);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        const std::string problem = *bad == '\0' ? std::string("DESTINATION is empty")
                                                  : "DESTINATION `" + std::string(bad)
                                                      + "` does not end in the name of a new directory";
        EXPECT_EQ(run.err, "velmora-extract: " + problem
                               + "; see velmora-extract --help\nUsage: velmora-extract [OPTION]... [--] ARCHIVE "
                                 "DESTINATION\n");
    }
}

struct refusal_case {
    const char* name;
    std::function<std::string(const workspace&)> archive;
    const char* helper; // nullptr: the real helper
    int status;
    std::string err;    // exact standard error; empty: only the prefix is checked
    friend void PrintTo(const refusal_case& row, std::ostream* out) { *out << row.name; }
};

std::string stand_in(const workspace& w, const std::string& command, const std::string& out = "",
                     const std::string& err = "")
{
    write_file(w.inputs / "script", bytes_of(command + "\n" + out + std::string(1, '\0') + err));
    return w.inputs / "script";
}

std::string truncated(const workspace& w)
{
    std::vector<std::uint8_t> bytes = read_file(fixture_path("extract/nested.7z"));
    bytes.resize(bytes.size() / 2);
    write_file(w.inputs / "half.7z", bytes);
    return w.inputs / "half.7z";
}

std::string fixture(const char* name) { return fixture_path(name); }

class ExtractFailure : public ::testing::TestWithParam<refusal_case> {};

const char* const input_sentence = "Input must be one regular archive below 256 MB.";

TEST_P(ExtractFailure, LeavesNothingBehind)
{
    const refusal_case& c = GetParam();
    workspace w;
    const std::string archive = c.archive(w);
    const auto inputs_before = names_in(w.inputs.path());
    const program_run run = extract_with(c.helper != nullptr ? c.helper : real_helper(), archive, w.destination());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    if (!c.err.empty() && c.status == 2) {
        // The sentence, then a line naming the archive and what --explain would say.
        const std::string hint = c.err == input_sentence ? "; --explain says why"
                                                         : "; --explain names the entry and the rule that refused it";
        EXPECT_EQ(run.err, c.err + "\nvelmora-extract: refused " + archive + hint + "\n");
    } else if (!c.err.empty()) {
        EXPECT_EQ(run.err, c.err + "\n");
    } else {
        EXPECT_EQ(run.err.rfind("velmora-extract: ", 0), 0u) << run.err;
    }
    EXPECT_TRUE(names_in(w.outputs.path()).empty()) << "no snapshot, no staging, no destination";
    EXPECT_EQ(names_in(w.inputs.path()), inputs_before);
}

INSTANTIATE_TEST_SUITE_P(
    RealHelper, ExtractFailure,
    ::testing::Values(
        refusal_case{"envelope", truncated, nullptr, 2,
                     refusal_sentence(refusal::envelope)},
        refusal_case{"names", [](const workspace&) { return fixture("encrypted_header.7z"); }, nullptr, 2,
                     refusal_sentence(refusal::names)},
        refusal_case{"entry_kind", [](const workspace&) { return fixture("extract/symlink.7z"); }, nullptr, 2,
                     refusal_sentence(refusal::entry_kind)},
        refusal_case{"size_limit", [](const workspace&) { return fixture("extract/file_over_limit.7z"); }, nullptr, 2,
                     refusal_sentence(refusal::size_limit)},
        refusal_case{"ratio_limit", [](const workspace&) { return fixture("extract/file_at_limit.7z"); }, nullptr, 2,
                     refusal_sentence(refusal::ratio_limit)},
        // README.TXT is written before Readme.txt is refused: staging is not empty.
        refusal_case{"path_after_entries", [](const workspace&) { return fixture("extract/case_collision.7z"); },
                     nullptr, 2, refusal_sentence(refusal::path)},
        refusal_case{"format",
                     [](const workspace& w) {
                         write_file(w.inputs / "not.7z", bytes_of("PK\3\4 not an archive of ours"));
                         return w.inputs / "not.7z";
                     },
                     nullptr, 2, refusal_sentence(refusal::envelope)},
        refusal_case{"empty_file",
                     [](const workspace& w) {
                         write_file(w.inputs / "empty", {});
                         return w.inputs / "empty";
                     },
                     nullptr, 2, input_sentence},
        refusal_case{"directory", [](const workspace& w) { return w.inputs.path(); }, nullptr, 2, input_sentence},
        // A link is followed to what it names: a link to a directory is a directory.
        refusal_case{"symbolic_link_to_directory",
                     [](const workspace& w) {
                         EXPECT_EQ(symlink(w.inputs.path().c_str(), (w.inputs / "link").c_str()), 0);
                         return w.inputs / "link";
                     },
                     nullptr, 2, input_sentence},
        refusal_case{"dangling_symbolic_link",
                     [](const workspace& w) {
                         EXPECT_EQ(symlink((w.inputs / "gone").c_str(), (w.inputs / "link").c_str()), 0);
                         return w.inputs / "link";
                     },
                     nullptr, 1, ""},
        refusal_case{"fifo",
                     [](const workspace& w) {
                         EXPECT_EQ(mkfifo((w.inputs / "fifo").c_str(), 0600), 0);
                         return w.inputs / "fifo";
                     },
                     nullptr, 2, input_sentence},
        refusal_case{"socket",
                     [](const workspace& w) {
                         sockaddr_un address{};
                         address.sun_family = AF_UNIX;
                         const std::string path = w.inputs / "socket";
                         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
                         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                         EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                         close(fd);
                         return path;
                     },
                     nullptr, 2, input_sentence},
        refusal_case{"one_byte_too_large",
                     [](const workspace& w) {
                         write_file(w.inputs / "big", {});
                         EXPECT_EQ(truncate((w.inputs / "big").c_str(), 268'435'457), 0);
                         return w.inputs / "big";
                     },
                     nullptr, 2, input_sentence},
        refusal_case{"missing_archive", [](const workspace& w) { return w.inputs / "missing"; }, nullptr, 1, ""}),
    [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(
    StandIn, ExtractFailure,
    ::testing::Values(
        refusal_case{"cpu_limit", [](const workspace& w) { return stand_in(w, "signal 24"); }, fake_helper(), 3, ""},
        refusal_case{"file_size_limit", [](const workspace& w) { return stand_in(w, "signal 25"); }, fake_helper(), 3, ""},
        refusal_case{"crashed", [](const workspace& w) { return stand_in(w, "signal 11"); }, fake_helper(), 7,
                     "velmora-extract: the helper crashed (signal 11); the archive may be an attack on it; nothing was extracted"},
        refusal_case{"bad_summary", [](const workspace& w) { return stand_in(w, "exit 0", "{\"version\":2}\n"); },
                     fake_helper(), 6, ""},
        refusal_case{"unknown_status", [](const workspace& w) { return stand_in(w, "exit 7"); }, fake_helper(), 6, ""},
        // The helper's status when its summary line could not be written.
        refusal_case{"summary_lost", [](const workspace& w) { return stand_in(w, "exit 4"); }, fake_helper(), 6, ""},
        refusal_case{"unknown_sentence",
                     [](const workspace& w) { return stand_in(w, "exit 2", "", "\x1b[2JGotcha.\n"); }, fake_helper(), 2,
                     "velmora-extract: the helper refused the archive with an undocumented sentence"},
        refusal_case{"missing_helper", [](const workspace& w) { return stand_in(w, "exit 0"); }, "/nonexistent/helper",
                     1, "velmora-extract: cannot start /nonexistent/helper: No such file or directory"},
        // Forged trees behind summaries that match them: re-judged from the
        // tree, refused, nothing promoted.
        refusal_case{"forged_case_variants",
                     [](const workspace& w) {
                         return stand_in(w, "tree f:README:600:a f:readme:600:b",
                                         "{\"version\":1,\"entries\":2,\"files\":2,\"bytes\":2}\n");
                     },
                     fake_helper(), 6,
                     "velmora-extract: the helper answered outside its protocol (the staged tree failed verification: "
                     "two names that are the same after case and width folding); nothing was extracted"},
        refusal_case{"forged_reservation",
                     [](const workspace& w) {
                         return stand_in(w, "tree f:a:600:x r:a:2097152",
                                         "{\"version\":1,\"entries\":1,\"files\":1,\"bytes\":1}\n");
                     },
                     fake_helper(), 6, ""},
        refusal_case{"forged_count",
                     [](const workspace& w) {
                         return stand_in(w, "tree f:a:600:x d:b:700 d:c:700",
                                         "{\"version\":1,\"entries\":1,\"files\":1,\"bytes\":1}\n");
                     },
                     fake_helper(), 6, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Extract, RemovalAfterRefusalFollowsNoLink)
{
    // The staging directory holds a tree and a link out of it when the
    // refusal comes; the link's target survives the clean-up.
    workspace w;
    scratch_dir target;
    write_file(target / "precious", bytes_of("keep"));
    const std::string archive = stand_in(w, "populate " + target.path(), "",
                                         refusal_line(refusal::create));
    const program_run run = extract_with(fake_helper(), archive, w.destination());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "Cannot create a unique staged file safely.\nvelmora-extract: refused " + archive
                           + "; --explain names the entry and the rule that refused it\n");
    EXPECT_TRUE(names_in(w.outputs.path()).empty());
    EXPECT_EQ(tree_of(target.path()), (tree{{"precious", "f 0644 keep"}}));
}

TEST(Extract, DeadlineKillsTheHelperAndCleansUp)
{
    workspace w;
    const program_run run = extract({"--timeout", "1", "--helper", fake_helper()}, stand_in(w, "hang"), w.destination());
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err, "velmora-extract: the helper did not finish within 1 s and was stopped; nothing was extracted\n");
    EXPECT_TRUE(names_in(w.outputs.path()).empty());
}

TEST(Extract, TheHelperSeesACleanProcess)
{
    // The stand-in checks its arguments, environment, descriptors, signal
    // state, staging directory and snapshot, and fails on the first fault.
    workspace w;
    const program_run run =
        extract({"--helper", fake_helper()}, stand_in(w, "inspect"), w.destination(), {"HOME=/root", "LD_PRELOAD="});
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(tree_of(w.destination()).empty());
}

TEST(Extract, ExistingDestinationIsLeftAlone)
{
    workspace w;
    ASSERT_EQ(mkdir(w.destination().c_str(), 0755), 0);
    write_file(w.destination() + "/mine", bytes_of("mine"));
    const tree before = tree_of(w.outputs.path());
    const program_run run = extract_with(real_helper(), fixture_path("extract/nested.7z"), w.destination());
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.err, "velmora-extract: " + w.destination() + " already exists; nothing was extracted\n");
    EXPECT_EQ(tree_of(w.outputs.path()), before);

    // A dangling link is an existing destination too, and is not followed.
    workspace l;
    ASSERT_EQ(symlink((l.inputs / "elsewhere").c_str(), l.destination().c_str()), 0);
    EXPECT_EQ(extract_with(real_helper(), fixture_path("extract/nested.7z"), l.destination()).status, 5);
    EXPECT_EQ(names_in(l.inputs.path()), std::vector<std::string>{});
    EXPECT_EQ(names_in(l.outputs.path()), std::vector<std::string>{"out"});
}

TEST(Extract, OversizedInputIsRefusedBeforeAnythingIsCreated)
{
    // The destination's directory does not exist: had the copy been tried,
    // the run would end as a local failure instead.
    workspace w;
    write_file(w.inputs / "big", {});
    ASSERT_EQ(truncate((w.inputs / "big").c_str(), 268'435'457), 0);
    const program_run run = extract_with(real_helper(), w.inputs / "big", w.outputs / "missing/out");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, std::string(input_sentence) + "\nvelmora-extract: refused " + (w.inputs / "big")
                           + "; --explain says why\n");

    write_file(w.inputs / "edge", {});
    ASSERT_EQ(truncate((w.inputs / "edge").c_str(), 268'435'456), 0);
    EXPECT_EQ(extract_with(real_helper(), w.inputs / "edge", w.outputs / "missing/out").status, 1)
        << "the largest admitted size gets as far as the destination";
}

TEST(Extract, HelperIsFound)
{
    struct location_case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> environment;
        int status;
    };
    const std::string variable = "VELMORA_ARCHIVE_HELPER=";
    const location_case cases[] = {
        // The build tree holds the helper beside velmora-extract, as an installation does.
        {"beside_the_program", {}, {}, 0},
        {"environment_variable", {}, {variable + fake_helper()}, 6},
        {"option_over_variable", {"--helper", real_helper()}, {variable + "/nonexistent"}, 0},
        {"variable_over_default", {}, {variable + "/nonexistent"}, 1},
    };
    for (const location_case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace w;
        // To the stand-in this archive is an unknown command (status 8).
        const program_run run = extract(c.options, fixture_path("extract/nested.7z"), w.destination(), c.environment);
        EXPECT_EQ(run.status, c.status) << run.err;
    }
}

TEST(Extract, CommandLine)
{
    const std::string archive = fixture_path("extract/nested.7z");
    workspace w;
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {archive},
        {archive, w.destination(), "third"},
        {"--unknown", archive, w.destination()},
        {"--timeout", "0", archive, w.destination()},
        {"--timeout", "86401", archive, w.destination()},
        {"--timeout", "5s", archive, w.destination()},
        {"--helper"},
    };
    for (const auto& words : wrong) {
        std::vector<std::string> argv{extract_program()};
        argv.insert(argv.end(), words.begin(), words.end());
        const program_run run = run_program(argv);
        EXPECT_EQ(run.status, 64) << testing::PrintToString(words);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err, "");
    }
    EXPECT_TRUE(names_in(w.outputs.path()).empty());
    const program_run help = run_program({extract_program(), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: velmora-extract", 0), 0u);
    const program_run dashes = run_program({extract_program(), "--helper", real_helper(), "--", archive, w.destination()});
    EXPECT_EQ(dashes.status, 0) << dashes.err;
}

} // namespace
