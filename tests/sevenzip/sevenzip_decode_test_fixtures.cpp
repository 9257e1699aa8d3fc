// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Real archives written by 7zz (tests/fixtures/regenerate.sh): the name
// audit's declared count on each, and each extracted end to end through the
// helper binary.

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "sevenzip_decode_support.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

// Both end-to-end refusal tests compare the helper's whole stderr with this one line, so
// anti-items and an encrypted header must produce the same sentence. The exact rule is visible
// through audit_file alone.
const std::string names_sentence = refusal_line(refusal::names);

// The generated inputs of regenerate.sh, rebuilt here byte for byte.
std::string long_text()
{
    // The length feeds every expected byte total below that includes long.txt: 34 fixed characters
    // on each of 200 lines plus 490 digits make 7290 bytes. A change to the wording breaks both
    // the totals and the match with the stored archives.
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "line " + std::to_string(i) + " of the velmora fixture text\n";
    return text;
}

std::string code_bin()
{
    std::string code;
    // Going through uint32_t gives negative values their two's complement bytes, lowest first: i =
    // 17 makes 0x100 - 272 = -16, stored as F0 FF FF FF.
    auto le32 = [&](std::int32_t v) {
        for (int i = 0; i < 4; ++i)
            code.push_back(static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i)));
    };
    for (int i = 0; i < 512; ++i) {
        // The literals hold no zero byte, so += appends them whole. The operands do contain zeros
        // and go through push_back instead. One round adds 4 + 4 + 3 + 4 = 15 bytes, 7680 in
        // total.
        code += "\x55\x89\xe5\xe8";
        le32(0x100 - i * 16);
        code += "\x5d\xc3\xe9";
        le32(i * 8);
    }
    return code;
}

using tree = std::map<std::string, std::string>;

// Same form as the values tree_of returns, so comparing trees checks kind, mode and contents
// together.
std::string file(const std::string& contents) { return "f 0600 " + contents; }
const std::string directory = "d 0700";

// declared counts the archive's file records, while staged and summary also count directories the
// extraction made. For lzma2_solid.7z the three files are the three records, and docs is the
// fourth entry.
struct fixture_row {
    const char* name;
    std::uint64_t declared;
    tree staged;
    std::string summary;
};

std::vector<fixture_row> fixture_rows()
{
    const std::string text = long_text();
    const std::string code = code_bin();
    const tree long_and_b = {{"docs", directory}, {"docs/long.txt", file(text)}, {"b.txt", file("hello")}};
    const tree three_files = {
        {"docs", directory}, {"docs/a.txt", file("abc")}, {"docs/long.txt", file(text)}, {"b.txt", file("hello")}};
    // bytes in a summary is the sum of the file sizes: lzma_tree.7z has 3 + 0 + 7290 + 5 = 7298,
    // bcj2_lzma.7z has 7680 + 3 + 0 + 7290 = 14973. The order inside a tree is irrelevant because
    // the map sorts by path.
    return {
        {"lzma_tree.7z", 6,
         {{"docs", directory}, {"docs/a.txt", file("abc")}, {"docs/empty.txt", file("")},
          {"docs/long.txt", file(text)}, {"empty", directory}, {"b.txt", file("hello")}},
         R"({"version":1,"entries":6,"files":4,"bytes":7298})"},
        {"lzma2_solid.7z", 3, three_files, R"({"version":1,"entries":4,"files":3,"bytes":7298})"},
        {"lzma2_nonsolid.7z", 3, three_files, R"({"version":1,"entries":4,"files":3,"bytes":7298})"},
        {"plain_header.7z", 5,
         {{"docs", directory}, {"docs/a.txt", file("abc")}, {"docs/empty.txt", file("")},
          {"docs/long.txt", file(text)}, {"b.txt", file("hello")}},
         R"({"version":1,"entries":5,"files":4,"bytes":7298})"},
        {"bcj_lzma.7z", 2, {{"code.bin", file(code)}, {"b.txt", file("hello")}},
         R"({"version":1,"entries":2,"files":2,"bytes":7685})"},
        {"bcj2_lzma.7z", 5,
         {{"code.bin", file(code)}, {"docs", directory}, {"docs/a.txt", file("abc")}, {"docs/empty.txt", file("")},
          {"docs/long.txt", file(text)}},
         R"({"version":1,"entries":5,"files":4,"bytes":14973})"},
        {"ppmd.7z", 2, long_and_b, R"({"version":1,"entries":3,"files":2,"bytes":7295})"},
        {"bzip2.7z", 2, long_and_b, R"({"version":1,"entries":3,"files":2,"bytes":7295})"},
        {"deflate.7z", 2, long_and_b, R"({"version":1,"entries":3,"files":2,"bytes":7295})"},
        {"unicode_names.7z", 2, {{"caf\xC3\xA9.txt", file("cafe")}, {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", file("nihongo")}},
         R"({"version":1,"entries":2,"files":2,"bytes":11})"},
    };
}

TEST(SevenFixtures, DeclaredCounts)
{
    for (const fixture_row& row : fixture_rows()) {
        // Puts the archive's name into the failure output, since the loop shares its expectations
        // between the rows.
        SCOPED_TRACE(row.name);
        const audit_outcome outcome = audit_file(fixture_path(row.name));
        EXPECT_TRUE(outcome.passed);
        EXPECT_EQ(outcome.declared, row.declared);
    }
}

TEST(SevenFixtures, EncryptedHeaderRefusedWhereEncryptedDataIsNot)
{
    // Both carry the same AES coder; only the header's own encryption hides
    // the names, and only that is refused by the audit.
    const audit_outcome data = audit_file(fixture_path("encrypted_data.7z"));
    EXPECT_TRUE(data.passed);
    EXPECT_EQ(data.declared, 1u);
    EXPECT_EQ(audit_file(fixture_path("encrypted_header.7z")).refused_by, fault_rule::seven_decode_encrypted);
}

TEST(SevenFixtures, ExtractEndToEnd)
{
    for (const fixture_row& row : fixture_rows()) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so that the tree comparison sees what this archive alone
        // produced.
        scratch_dir dir;
        const std::string staging = make_staging(dir);
        const helper_run run = run_extract(fixture_path(row.name), staging);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, row.summary + "\n");
        // Compares whole maps: a missing path, an additional one, a wrong mode or different
        // contents each fail the row.
        EXPECT_EQ(tree_of(staging), row.staged);
    }
}

// Anti-items (records of deletions, which 7-Zip applies by deleting) come
// out of libarchive as empty files and directories: the audit refuses them.
TEST(SevenFixtures, AntiItemsRefused)
{
    EXPECT_EQ(audit_file(fixture_path("anti_items.7z")).refused_by, fault_rule::seven_anti);
    scratch_dir dir;
    const std::string staging = make_staging(dir);
    const helper_run run = run_extract(fixture_path("anti_items.7z"), staging);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, names_sentence);
    // A refusal must leave nothing behind, not even the directories.
    EXPECT_TRUE(tree_of(staging).empty());
}

TEST(SevenFixtures, EncryptedHeaderRefusedEndToEnd)
{
    scratch_dir dir;
    const std::string staging = make_staging(dir);
    const helper_run run = run_extract(fixture_path("encrypted_header.7z"), staging);
    EXPECT_EQ(run.status, 2);
    // No summary may be printed for a refused archive.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, names_sentence);
    EXPECT_TRUE(tree_of(staging).empty());
}

} // namespace
