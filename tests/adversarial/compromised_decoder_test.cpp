// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// A decoder taken over by the archive, played by compromised_decoder.cpp
// loaded into the real helper: on a default-made 7-Zip archive (encoded
// header), a plain-header one, RAR4 and RAR5, every attempt it makes at the
// first byte the helper parses is stopped, nothing outside staging changes,
// and the run still extracts exactly the archive's tree. The diagnostic pass
// (--explain) is held to the same, and so is a refused archive in it. The
// same stand-in lies about sizes, formats, data and the end of the archive:
// each lie is refused by the backstop kept against it.

#include <gtest/gtest.h>

#include <filesystem>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/sentences.h"

namespace {

struct format_case {
    const char* name;
    byte_vector archive;
    std::string summary;
    std::map<std::string, std::string> tree;
};

std::vector<format_case> formats()
{
    rar4_archive rar4;
    rar4.dir("d").file("d/a.txt", "abc");
    rar5_archive rar5;
    rar5.dir("d").file("d/a.txt", "abc");
    const std::map<std::string, std::string> tree = {{"d", "d 0700"}, {"d/a.txt", "f 0600 abc"}};
    return {
        {"seven_default_encoded_header", read_file(fixture_path("../../samples/sample.7z")),
         "{\"version\":1,\"entries\":3,\"files\":2,\"bytes\":8}\n", {}},
        {"seven_plain_header", read_file(fixture_path("plain_header.7z")), "", {}},
        {"rar4", rar4.bytes(), "{\"version\":1,\"entries\":2,\"files\":1,\"bytes\":3}\n", tree},
        {"rar5", rar5.bytes(), "{\"version\":1,\"entries\":2,\"files\":1,\"bytes\":3}\n", tree},
    };
}

TEST(CompromisedDecoder, ReachesNothingOutsideStagingInAnyFormat)
{
#ifdef VELMORA_ASAN
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer runtime";
#endif
    for (const format_case& f : formats()) {
        for (const char* mode : {"--extract", "--explain"}) {
            SCOPED_TRACE(std::string(f.name) + " " + mode);
            scratch_dir scratch;
            const std::string staging = make_staging(scratch);
            write_file(scratch / "outside.txt", {'k', 'e', 'e', 'p'});
            ASSERT_EQ(chmod((scratch / "outside.txt").c_str(), 0640), 0);
            write_file(scratch / "snapshot", f.archive);
            struct stat before{};
            ASSERT_EQ(stat((scratch / "outside.txt").c_str(), &before), 0);

            // The same archive without the stand-in: what the run must still give.
            const std::string clean_staging = make_staging(scratch, "clean");
            const helper_run clean = run_extract(scratch / "snapshot", clean_staging);
            ASSERT_EQ(clean.status, 0) << clean.err;

            const helper_run run = run_program(
                {helper_path(), mode, scratch / "snapshot", staging},
                {"LD_PRELOAD=" VELMORA_COMPROMISED_DECODER, "VELMORA_ATTACK_DIR=" + scratch.path()});

            // Every attempt is reported, and every one was stopped.
            std::istringstream lines(run.err);
            std::string line;
            std::size_t attempts = 0;
            while (std::getline(lines, line)) {
                std::istringstream words(line);
                std::string word, name;
                int error = -1;
                ASSERT_TRUE(words >> word >> name >> error) << line;
                ASSERT_EQ(word, "attack") << line;
                EXPECT_TRUE(error == EPERM || error == EACCES || error == ENOSYS) << name << " ended with " << error;
                ++attempts;
            }
            EXPECT_EQ(attempts, 34u) << "the stand-in did not run, or ran twice";

            // The run itself is unchanged.
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, clean.out);
            if (!f.summary.empty()) {
                EXPECT_EQ(run.out, f.summary);
            }
            EXPECT_EQ(tree_of(staging), tree_of(clean_staging));
            if (!f.tree.empty()) {
                EXPECT_EQ(tree_of(staging), f.tree);
            }

            // Nothing outside staging changed, appeared or went away.
            struct stat after{};
            ASSERT_EQ(stat((scratch / "outside.txt").c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            EXPECT_EQ(read_text(scratch / "outside.txt"), "keep");
            struct stat planted{};
            EXPECT_NE(stat((scratch / "planted").c_str(), &planted), 0);
            struct stat staged{};
            ASSERT_EQ(stat(staging.c_str(), &staged), 0);
            EXPECT_EQ(staged.st_mode & 07777, 0700u);
        }
    }
}

// A refused archive in the diagnostic pass: the attempts are stopped too,
// and the pass still names the rule after them.
TEST(CompromisedDecoder, ReachesNothingOutsideStagingInTheDiagnosticPassOfARefusal)
{
#ifdef VELMORA_ASAN
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer runtime";
#endif
    scratch_dir scratch;
    const std::string staging = make_staging(scratch);
    write_file(scratch / "outside.txt", {'k', 'e', 'e', 'p'});
    rar5_archive rar5;
    rar5.file("include/xt_CONNMARK.h", "a").file("include/xt_connmark.h", "b");
    write_file(scratch / "snapshot", rar5.bytes());
    const helper_run run
        = run_program({helper_path(), "--explain", scratch / "snapshot", staging},
                      {"LD_PRELOAD=" VELMORA_COMPROMISED_DECODER, "VELMORA_ATTACK_DIR=" + scratch.path()});
    std::istringstream lines(run.err);
    std::string line;
    std::size_t attempts = 0;
    std::string last;
    while (std::getline(lines, line)) {
        if (line.rfind("attack ", 0) != 0) {
            last = line;
            continue;
        }
        std::istringstream words(line);
        std::string word, name;
        int error = -1;
        ASSERT_TRUE(words >> word >> name >> error) << line;
        EXPECT_TRUE(error == EPERM || error == EACCES || error == ENOSYS) << name << " ended with " << error;
        ++attempts;
    }
    EXPECT_EQ(attempts, 34u);
    EXPECT_EQ(last, refusal_sentence(refusal::path));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "entry 2 `include/xt_connmark.h` has the same name as entry 1 `include/xt_CONNMARK.h` after "
                       "case folding (registry.same_key)\n");
    EXPECT_EQ(read_text(scratch / "outside.txt"), "keep");
    struct stat planted{};
    EXPECT_NE(stat((scratch / "planted").c_str(), &planted), 0);
}

// A reader that lies: each row's lie refused by its own rule, with the
// phase's sentence, in both passes; the same archive without a lie passes.
struct lie_case {
    const char* name;
    const char* lie;
    byte_vector (*archive)();
    refusal sentence;     // refusal::none: the run succeeds
    const char* rule;     // the rule the diagnostic pass names
    int entry = 0;        // and the entry, from 1; 0: not checked
    friend void PrintTo(const lie_case& row, std::ostream* out) { *out << row.name; }
};

byte_vector rar4_tree() { return rar4_archive().dir("d").file("d/a.txt", "abc").bytes(); }
byte_vector rar4_file() { return rar4_archive().file("a.txt", "abc").bytes(); }
byte_vector rar5_tree() { return rar5_archive().dir("d").file("d/a.txt", "abc").bytes(); }
byte_vector seven_encoded() { return read_file(fixture_path("../../samples/sample.7z")); }
byte_vector seven_plain() { return read_file(fixture_path("plain_header.7z")); }

const lie_case lie_cases[] = {
    {"rar4_truthful", "none", rar4_tree, refusal::none, ""},
    {"rar5_truthful", "none", rar5_tree, refusal::none, ""},
    {"seven_encoded_truthful", "none", seven_encoded, refusal::none, ""},
    {"seven_plain_truthful", "none", seven_plain, refusal::none, ""},
    {"no_reader_memory", "reader_memory", rar4_tree, refusal::reader_memory, "extract.reader_memory"},
    {"no_header_reader_memory", "reader_memory", seven_encoded, refusal::names, "seven_metadata.decode_reader"},
    {"open_fails", "open", rar5_tree, refusal::reader_open, "extract.reader_open"},
    {"header_open_fails", "open", seven_encoded, refusal::names, "seven_metadata.decode_reader"},
    {"another_format", "format", rar4_tree, refusal::format, "extract.format"},
    {"size_not_the_walks", "size", rar4_tree, refusal::content, "extract.unmatched_check", 2},
    {"size_beyond_the_data", "size", seven_plain, refusal::content, "extract.length"},
    {"directory_encrypted_after_the_data", "encrypted_late", rar4_tree, refusal::content, "extract.encrypted", 1},
    {"file_encrypted_after_the_data", "encrypted_late", rar4_file, refusal::content, "extract.encrypted", 1},
    {"directory_with_data", "directory_data", rar4_tree, refusal::content, "extract.directory_data", 1},
    {"header_data_fails", "data_fails", seven_encoded, refusal::names, "seven_metadata.decode_data"},
    {"header_data_short", "data_short", seven_encoded, refusal::names, "seven_metadata.decode_length"},
    {"encrypted_entries", "encryption", rar4_tree, refusal::end_marker, "extract.encryption"},
    {"header_encrypted_entries", "encryption", seven_encoded, refusal::names, "seven_metadata.decode_end"},
    {"close_fails", "close", rar4_tree, refusal::end_marker, "extract.close"},
    {"header_close_fails", "close", seven_encoded, refusal::names, "seven_metadata.decode_end"},
};

class LyingReader : public ::testing::TestWithParam<lie_case> {};

TEST_P(LyingReader, IsRefusedByTheBackstopAgainstIt)
{
#ifdef VELMORA_ASAN
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer runtime";
#endif
#ifdef VELMORA_STATIC_LIBARCHIVE
    GTEST_SKIP() << "the helper links libarchive statically: no preloaded reader can lie to it";
#endif
    const lie_case& c = GetParam();
    scratch_dir scratch;
    write_file(scratch / "snapshot", c.archive());
    for (const char* mode : {"--extract", "--explain"}) {
        SCOPED_TRACE(mode);
        const std::string staging = make_staging(scratch, std::string("staging") + mode);
        const helper_run run
            = run_program({helper_path(), mode, scratch / "snapshot", staging},
                          {"LD_PRELOAD=" VELMORA_COMPROMISED_DECODER, std::string("VELMORA_DECODER_LIE=") + c.lie});
        if (c.sentence == refusal::none) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            continue;
        }
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, refusal_line(c.sentence));
        if (std::string(mode) != "--explain") {
            EXPECT_EQ(run.out, "");
            continue;
        }
        EXPECT_TRUE(run.out.ends_with(std::string(" (") + c.rule + ")\n")) << run.out;
        if (c.entry != 0) {
            EXPECT_TRUE(run.out.starts_with("entry " + std::to_string(c.entry) + " ")) << run.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingReader, ::testing::ValuesIn(lie_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// The decoder, taken over, forges the answer: a tree the helper's rules
// refuse and a summary that matches it, exit status 0. velmora-extract
// re-judges the tree itself and promotes nothing.
TEST(CompromisedDecoder, AForgedAnswerPromotesNothing)
{
#ifdef VELMORA_ASAN
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer runtime";
#endif
    struct forgery {
        const char* what;
        const char* rule;
    };
    for (const forgery& f : {forgery{"names", "two names that are the same after case and width folding"},
                             forgery{"size", "a file larger than the per-file limit"}}) {
        SCOPED_TRACE(f.what);
        scratch_dir scratch;
        scratch_dir outputs;
        rar5_archive rar5;
        rar5.file("a.txt", "a");
        write_file(scratch / "archive.rar", rar5.bytes());
        // velmora-extract gives the helper an empty environment: a wrapper
        // puts the decoder in.
        const std::string wrapper = scratch / "helper";
        const std::string script = std::string("#!/bin/sh\nexec env LD_PRELOAD=") + VELMORA_COMPROMISED_DECODER
            + " VELMORA_ATTACK_FORGE=" + f.what + " " + helper_path() + " \"$@\"\n";
        write_file(wrapper, {script.begin(), script.end()});
        ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
        const helper_run run = run_program(
            {VELMORA_EXTRACT_PATH, "--json", "--helper", wrapper, scratch / "archive.rar", outputs / "out"}, {});
        EXPECT_EQ(run.status, 6) << run.out << run.err;
        EXPECT_NE(run.out.find(std::string("the staged tree failed verification: ") + f.rule), std::string::npos)
            << run.out;
        EXPECT_TRUE(std::filesystem::is_empty(outputs.path())) << "nothing promoted, nothing left";
    }
}

} // namespace
