// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// velmora-extract --explain and the library's diagnostic pass: after a
// refusal the helper runs once more in its own staging, which is removed; its
// line follows the sentence (or is "explanation" in --json) only when it is
// printable and bounded; the refusal itself is unchanged, and nothing is left
// beside DESTINATION.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builders/rar5_builder.h"
#include "host/host.h"
#include "host/host_internal.h"
#include "host/program.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

const std::string path_sentence = refusal_sentence(refusal::path);
const std::string collision_line = "entry 2 `include/xt_connmark.h` has the same name as entry 1 "
                                   "`include/xt_CONNMARK.h` after case folding (registry.same_key)";

// Outputs holds nothing but what a run puts there, so its listing shows any staging directory left
// behind. Archives and scripts go into inputs.
struct workspace {
    scratch_dir inputs;
    scratch_dir outputs;
    [[nodiscard]] std::string destination() const { return outputs / "out"; }
};

std::string collision_archive(const workspace& w)
{
    rar5_archive a;
    // The two names differ only in the case of CONNMARK, so they collide once case is folded. The
    // order of the calls matters: collision_line expects the lower-case name to be entry 2.
    a.file("include/xt_CONNMARK.h", "a").file("include/xt_connmark.h", "b");
    write_file(w.inputs / "headers.rar", a.bytes());
    return w.inputs / "headers.rar";
}

program_run extract(const std::vector<std::string>& options, const std::string& archive, const std::string& destination)
{
    std::vector<std::string> argv{extract_program()};
    // Options go before the two operands, since the program stops reading options at the first
    // operand.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(archive);
    argv.push_back(destination);
    return run_program(argv);
}

// A script for the stand-in helper: a command, then standard output, a NUL,
// standard error.
std::string stand_in(const workspace& w, const std::string& command, const std::string& out, const std::string& err)
{
    // The NUL separates the text for standard output from that for standard error. It is made with
    // a count because a "\0" literal would append nothing.
    const std::string text = command + "\n" + out + std::string(1, '\0') + err;
    write_file(w.inputs / "script", std::vector<std::uint8_t>(text.begin(), text.end()));
    return w.inputs / "script";
}

TEST(Explain, TheLineFollowsTheSentenceAndNothingIsLeftBehind)
{
    workspace w;
    const std::string archive = collision_archive(w);

    const program_run plain = extract({"--helper", real_helper()}, archive, w.destination());
    EXPECT_EQ(plain.status, 2);
    EXPECT_EQ(plain.err, path_sentence + "\nvelmora-extract: refused " + archive
                             + "; --explain names the entry and the rule that refused it\n")
        << "without --explain, the sentence and what --explain would add";
    EXPECT_EQ(plain.out, "");

    const program_run explained = extract({"--explain", "--helper", real_helper()}, archive, w.destination());
    EXPECT_EQ(explained.status, 2);
    EXPECT_EQ(explained.err, path_sentence + "\nvelmora-extract: " + archive + ": " + collision_line + "\n");
    EXPECT_EQ(explained.out, "");
    EXPECT_TRUE(names_in(w.outputs.path()).empty()) << "no work directory, staging or explain-staging left";

    const program_run json = extract({"--json", "--explain", "--helper", real_helper()}, archive, w.destination());
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.out, "{\"status\":\"refused\",\"reason\":\"path\",\"sentence\":\"" + path_sentence
                            + "\",\"exit\":2,\"explanation\":\"" + collision_line + "\"}\n");
    EXPECT_EQ(json.err, "");
    EXPECT_TRUE(names_in(w.outputs.path()).empty());
}

TEST(Explain, ASuccessIsUntouchedByTheOption)
{
    workspace w;
    const program_run run
        = extract({"--json", "--explain", "--helper", real_helper()}, fixture_path("../../samples/sample.7z"),
                  w.destination());
    EXPECT_EQ(run.status, 0);
    // The option was given, but a success has no explanation member at all, not even an empty one.
    EXPECT_EQ(run.out, "{\"status\":\"extracted\",\"reason\":\"none\",\"sentence\":\"Extracted 3 entries (2 files, 8 "
                       "bytes) into " + w.destination() + "\",\"exit\":0,\"entries\":3,\"files\":2,\"bytes\":8}\n");
    EXPECT_EQ(names_in(w.outputs.path()), std::vector<std::string>{"out"});
}

// The host's own admission says which cause refused the input, without
// running a helper; a link to a good archive is followed and extracted.
TEST(Explain, TheHostsOwnInputRefusalIsExplainedWithoutAHelper)
{
    struct row {
        const char* name;
        std::function<std::string(const workspace&)> make; // the ARCHIVE operand
        std::string cause;                                 // empty: extracted
    };
    const auto sized = [](const workspace& w, const char* name, off_t size) {
        write_file(w.inputs / name, {});
        EXPECT_EQ(truncate((w.inputs / name).c_str(), size), 0);
        return w.inputs / name;
    };
    const std::vector<row> rows = {
        {"empty", [&](const workspace& w) { return sized(w, "empty.7z", 0); }, "the archive is empty (0 bytes)"},
        {"one_byte_too_large", [&](const workspace& w) { return sized(w, "big.7z", 268'435'457); },
         "the archive is larger than 256 MiB (268,435,456 bytes): 256.1 MiB (268,435,457 bytes)"},
        {"much_too_large", [&](const workspace& w) { return sized(w, "big.7z", 314'572'800); },
         "the archive is larger than 256 MiB (268,435,456 bytes): 300.0 MiB (314,572,800 bytes)"},
        {"directory", [](const workspace& w) { return w.inputs.path(); }, "the archive is a directory"},
        {"fifo",
         [](const workspace& w) {
             EXPECT_EQ(mkfifo((w.inputs / "fifo").c_str(), 0600), 0);
             return w.inputs / "fifo";
         },
         "the archive is a FIFO"},
        {"device", [](const workspace&) { return std::string("/dev/null"); }, "the archive is a device"},
        {"link_to_directory",
         [](const workspace& w) {
             EXPECT_EQ(symlink(w.inputs.path().c_str(), (w.inputs / "link").c_str()), 0);
             return w.inputs / "link";
         },
         "the archive is a directory"},
        {"link_to_archive",
         [](const workspace& w) {
             EXPECT_EQ(symlink(fixture_path("../../samples/sample.7z").c_str(), (w.inputs / "link").c_str()), 0);
             return w.inputs / "link";
         },
         ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        workspace w;
        const std::string archive = r.make(w);
        const std::string helper = r.cause.empty() ? real_helper() : "/nonexistent";
        const program_run run = extract({"--explain", "--helper", helper}, archive, w.destination());
        if (r.cause.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            continue;
        }
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "Input must be one regular archive below 256 MB.\nvelmora-extract: " + archive + ": "
                               + r.cause + "\n");
        EXPECT_TRUE(names_in(w.outputs.path()).empty());
    }
}

// What a diagnostic pass answers that the host must not show as it is.
TEST(Explain, OnlyAPrintableBoundedLineOfTheSecondPassIsShown)
{
    struct row {
        const char* name;
        std::string command;
        std::string out;
        std::string explanation; // what result::explanation becomes
    };
    const std::string sentence = path_sentence + "\n";
    const std::vector<row> rows = {
        {"printable", "explain-with", "entry 1 `caf\xC3\xA9` is fine\n", "entry 1 `caf\xC3\xA9` is fine"},
        {"longest", "explain-with", std::string(velmora::max_explanation_bytes - 1, 'x') + "\n",
         std::string(velmora::max_explanation_bytes - 1, 'x')},
        {"one byte too long", "explain-with", std::string(velmora::max_explanation_bytes, 'x') + "\n",
         "the diagnostic pass gave no explanation (protocol error)"},
        {"terminal escape", "explain-with", "entry 1 `\x1B]0;owned\x07`\n",
         "the diagnostic pass gave no explanation (protocol error)"},
        {"bidi override", "explain-with", "entry 1 `\xE2\x80\xAE" "exe.txt`\n",
         "the diagnostic pass gave no explanation (protocol error)"},
        {"invalid UTF-8", "explain-with", "entry 1 `\xFF`\n", "the diagnostic pass gave no explanation (protocol error)"},
        {"two lines", "explain-with", "one\ntwo\n", "the diagnostic pass gave no explanation (protocol error)"},
        {"no newline", "explain-with", "one", "the diagnostic pass gave no explanation (protocol error)"},
        {"nothing", "explain-with", "", "the diagnostic pass gave no explanation (protocol error)"},
        {"accepted the second time", "explain-accepts", "",
         "the diagnostic pass was not refused: the refusal came from this run's staging or file system, not from "
         "the archive"},
        {"same surroundings as the extraction", "explain-inspect", "surroundings fine\n", "surroundings fine"},
        // A printable line, but standard error is not one sentence.
        {"two sentences", "explain-err two-lines", "entry 1 `a` is fine\n",
         "the diagnostic pass gave no explanation (protocol error)"},
        {"sentence without newline", "explain-err no-newline", "entry 1 `a` is fine\n",
         "the diagnostic pass gave no explanation (protocol error)"},
        {"no sentence", "explain-err empty", "entry 1 `a` is fine\n",
         "the diagnostic pass gave no explanation (protocol error)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        workspace w;
        velmora::helper_options options;
        options.helper = fake_helper();
        options.explain = true;
        const std::string script = stand_in(w, r.command, r.out, sentence);
        const velmora::result result = velmora::extract_to(options, script, w.destination());
        EXPECT_EQ(result.outcome, velmora::status::refused);
        EXPECT_EQ(result.why, velmora::reason::path);
        EXPECT_EQ(result.sentence, path_sentence);
        EXPECT_EQ(result.explanation, r.explanation);
        EXPECT_TRUE(velmora::printable(result.explanation));
        EXPECT_LT(result.explanation.size(), velmora::max_explanation_bytes);
        EXPECT_TRUE(names_in(w.outputs.path()).empty()) << "left.txt went with both staging directories";

        // Without the option the second pass never runs.
        options.explain = false;
        const velmora::result plain = velmora::extract_to(options, script, w.destination());
        EXPECT_EQ(plain.outcome, velmora::status::refused);
        EXPECT_EQ(plain.explanation, "");
    }
}

TEST(Explain, ARefusalForAnotherReasonSaysSo)
{
    workspace w;
    velmora::helper_options options;
    options.helper = fake_helper();
    options.explain = true;
    // The first pass refuses with the path sentence, the second with the
    // content sentence, as a changed disk could make it: the first stands.
    const std::string script = stand_in(w, "explain-differs", "entry 1 `a` was cut short\n", path_sentence + "\n");
    const velmora::result result = velmora::extract_to(options, script, w.destination());
    EXPECT_EQ(result.outcome, velmora::status::refused);
    EXPECT_EQ(result.why, velmora::reason::path);
    EXPECT_EQ(result.sentence, path_sentence);
    // The text in parentheses names the second pass's reason, followed by its line; outcome, why
    // and sentence above still come from the first pass.
    EXPECT_EQ(result.explanation,
              "the diagnostic pass was refused for another reason (content): entry 1 `a` was cut short");
    EXPECT_TRUE(names_in(w.outputs.path()).empty());
}

TEST(Printable, HoldsTheSetTheHelperEscapes)
{
    EXPECT_TRUE(velmora::printable("plain `a.txt` caf\xC3\xA9 \xE6\x97\xA5 \\u000A"));
    // The last three are malformed UTF-8: a byte that cannot occur, an overlong slash and an
    // encoded surrogate. Those before them are well-formed but are control, separator or invisible
    // formatting characters.
    for (const char* hidden : {"\n", "\t", "\x1B", "\x7F", "\xC2\x85", "\xC2\x9B", "\xD8\x9C", "\xE2\x80\x8B",
                               "\xE2\x80\x8E", "\xE2\x80\xA8", "\xE2\x80\xAA", "\xE2\x80\xAE", "\xE2\x81\xA0",
                               "\xE2\x81\xA6", "\xE2\x81\xA9", "\xEF\xBB\xBF", "\xFF", "\xC0\xAF", "\xED\xA0\x80"}) {
        SCOPED_TRACE(hidden);
        // Ordinary letters on both sides show that one bad sequence in the middle is enough to
        // refuse the whole string.
        EXPECT_FALSE(velmora::printable(std::string("a") + hidden + "b"));
    }
}

} // namespace
