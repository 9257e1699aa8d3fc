// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The diagnostic pass end to end: `--explain` gives the extraction's own
// sentence and status and one bounded line naming the entry (escaped) and the
// rule that refused it, while `--extract` on the same archive still answers
// with the sentence alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "builders/rar4_builder.h"
#include "driver/explain.h"
#include "builders/rar5_builder.h"
#include "builders/seven_archive.h"
#include "builders/seven_header.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

// Runs the helper twice on the same snapshot, first with `--extract` and then with `--explain`,
// and compares what the two print and leave on disk. Both must give the same status and standard
// error; on a refusal only the second writes to standard output, and then exactly one line. The
// table from cases() pairs an archive, built or loaded when its test runs, with the sentence and
// line it must draw. The tests after it cover an accepted archive, refusals that concern no entry,
// and the length bound. The last one calls grouped_number directly, without the helper.
constexpr std::size_t max_line = 1'024; // the protocol's bound, newline included

const std::string path_sentence = refusal_line(refusal::path);
const std::string envelope_sentence = refusal_line(refusal::envelope);

struct explain_case {
    const char* name;
    std::function<byte_vector()> archive;
    std::string sentence;
    std::string line; // without its newline
    friend void PrintTo(const explain_case& row, std::ostream* out) { *out << row.name; }
};

byte_vector fixture(const char* name) { return read_file(fixture_path(name)); }

// Puts one-byte files into the archive in the order given, without dropping repeats. That order is
// what the expected lines count from 1: for `a.txt`, `b.txt`, `a.txt` the refused entry is 3 and
// the one it met is 1.
byte_vector rar5_files(const std::vector<std::string>& names)
{
    rar5_archive a;
    for (const std::string& n : names)
        a.file(n, "x");
    return a.bytes();
}

// Where an entry is known, the line gives its number, its escaped name in backticks and the
// reason; the rule's identifier closes the line in parentheses. Failures of the archive as a whole
// leave out the entry. Some rows spell the sentence out and do not call refusal_line, so a change
// of its wording breaks them. The archives are functions, so no fixture is read while the table is
// built.
std::vector<explain_case> cases()
{
    // Captured by value below, because this local is gone when the test calls the function. With
    // `d/` in front the path has 302 bytes. The line shows 160 of them, `d/` and 158 times `x`,
    // then the full length; 300 is over the 255 allowed for a component.
    const std::string long_component(300, 'x');
    return {
        // Real archives made by 7zz (tests/fixtures/extract/regenerate.sh).
        {"seven_case_collision", [] { return fixture("extract/case_collision.7z"); }, path_sentence,
         "entry 2 `Readme.txt` has the same name as entry 1 `README.TXT` after case folding (registry.same_key)"},
        {"seven_symlink", [] { return fixture("extract/symlink.7z"); },
         "Links, special files, sparse or encrypted entries are not accepted.\n",
         "entry 1 `link` is a symbolic link (extract.symlink)"},
        // Encryption is named as such wherever it is found.
        {"seven_encrypted_data", [] { return fixture("encrypted_data.7z"); },
         "Links, special files, sparse or encrypted entries are not accepted.\n",
         "entry 1 `b.txt` is encrypted (extract.entry_encrypted)"},
        {"seven_encrypted_header", [] { return fixture("encrypted_header.7z"); },
         "7-Zip metadata contains invalid, ambiguous, encrypted or unsupported names.\n",
         "the archive is encrypted, its 7-Zip header included (seven_metadata.encrypted)"},
        {"rar4_encrypted_headers",
         [] {
             rar4_archive a;
             a.main = rar4_main_head(rar4::main_encrypted_headers);
             return a.file("a.txt", "abc").bytes();
         },
         envelope_sentence, "the archive is encrypted, its headers included (rar4.encrypted_headers)"},
        // An attribute that says directory on a record the header makes a
        // file: permission bits without a type, and FILE_ATTRIBUTE_DIRECTORY.
        {"seven_untyped_file_with_directory_bit",
         [] {
             // In the 7z format an entry without a stream is a directory unless it is also marked
             // as an empty file. Both properties are therefore needed: without the second the
             // header itself would make `a.txt` a directory, and the attribute would no longer
             // contradict it.
             seven::files_info files;
             files.count = 1;
             files.properties = {seven::property{seven::id_empty_stream, {0x80}, {}},
                                 seven::property{seven::id_empty_file, {0x80}, {}}, seven::names({"a.txt"}),
                                 seven::property{seven::id_attributes, {0x01, 0x00, 0x10, 0x80, 0xA4, 0x01}, {}}};
             seven::header h;
             h.sections = {seven::files_section(files)};
             seven_archive::layout l;
             l.next_header = seven::write(h);
             return seven_archive::whole(l);
         },
         "7-Zip metadata contains invalid, ambiguous, encrypted or unsupported names.\n",
         "entry 1 `a.txt` has an attribute that calls it a directory where the header makes it a file, or the other "
         "way round (seven_header.kind)"},
        // A file of neither format, such as a ZIP archive or text.
        {"zip_archive", [] { return byte_vector{'P', 'K', 3, 4, 20, 0, 0, 0, 0, 0, 0, 0}; }, envelope_sentence,
         "the file is not a 7-Zip or RAR archive: it begins with neither signature (envelope.signature)"},
        {"text", [] { return byte_vector{'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}; },
         envelope_sentence,
         "the file is not a 7-Zip or RAR archive: it begins with neither signature (envelope.signature)"},
        {"too_short", [] { return byte_vector{'7', 'z'}; }, envelope_sentence,
         "the file is too short to be a 7-Zip or RAR archive (envelope.short)"},
        {"seven_file_over_limit", [] { return fixture("extract/file_over_limit.7z"); },
         refusal_line(refusal::size_limit),
         "entry 1 `big.bin` passes the limit of 134,217,728 bytes per file or 536,870,912 in all, or is a directory "
         "with a size (extract.size)"},
        {"seven_anti_item", [] { return fixture("anti_items.7z"); },
         refusal_line(refusal::names),
         "the 7-Zip header failed the name audit (seven_header.anti)"},
        // The name audit reads UTF-16 names; the one it refuses is shown.
        {"seven_backslash_in_audited_name",
         [] {
             seven_archive::layout l;
             l.next_header = seven_archive::plain_header({"ok.txt", "dir\\a.txt"});
             return seven_archive::whole(l);
         },
         refusal_line(refusal::names),
         "entry 2 `dir\\\\a.txt` has a backslash in its name (seven_header.name_backslash)"},
        // The registry, with the earlier entry it met.
        {"header_pair_folded_by_case",
         [] { return rar5_files({"include/xt_CONNMARK.h", "include/xt_connmark.h"}); }, path_sentence,
         "entry 2 `include/xt_connmark.h` has the same name as entry 1 `include/xt_CONNMARK.h` after case folding "
         "(registry.same_key)"},
        {"exact_duplicate", [] { return rar5_files({"a.txt", "b.txt", "a.txt"}); }, path_sentence,
         "entry 3 `a.txt` has the same name as entry 1 `a.txt` (registry.same_key)"},
        {"normalisation", [] { return rar5_files({"caf\xC3\xA9", "cafe\xCC\x81"}); }, path_sentence,
         "entry 2 `cafe\xCC\x81` has the same name as entry 1 `caf\xC3\xA9` after Unicode normalisation and case and "
         "width folding (registry.same_key)"},
        {"below_a_file", [] { return rar5_files({"a", "a/b"}); }, path_sentence,
         "entry 2 `a/b` lies below entry 1 `a`, which is a file (registry.below_file)"},
        {"bidi_controls_escaped",
         [] { return rar5_files({"\xE2\x80\xAEtxt.exe\xE2\x81\xA6", "\xE2\x80\xAETXT.exe\xE2\x81\xA6"}); },
         path_sentence,
         "entry 2 `\\u202ETXT.exe\\u2066` has the same name as entry 1 `\\u202Etxt.exe\\u2066` after case folding "
         "(registry.same_key)"},
        // The path policy.
        {"newline_escaped", [] { return rar5_files({"ok.txt", "a\nb/../c"}); }, path_sentence,
         "entry 2 `a\\u000Ab/../c` has a `.` or `..` component in its path (path.dot)"},
        {"escape_sequence_escaped", [] { return rar5_files({"\x1B]0;owned\x07/../x"}); }, path_sentence,
         "entry 1 `\\u001B]0;owned\\u0007/../x` has a `.` or `..` component in its path (path.dot)"},
        {"long_name_cut_visibly", [long_component] { return rar5_files({"d/" + long_component}); }, path_sentence,
         "entry 1 `d/" + std::string(158, 'x') + "`... (302 bytes) has a path component of more than 255 bytes "
         "(path.long_component)"},
        // The envelope walks, with and without an entry.
        {"rar4_encrypted_file",
         [] {
             // The first file carries no password flag, so the number 2 shows that the walk went
             // past it and blamed the right entry.
             rar4_archive a;
             rar4_file_options encrypted;
             encrypted.flags = rar4::file_password;
             a.file("ok.txt", "x").file("secret.txt", "abc", encrypted);
             return a.bytes();
         },
         envelope_sentence,
         "entry 2 `secret.txt` is encrypted (rar4.file_encrypted)"},
        {"rar4_backslash_in_raw_name",
         [] {
             // The same fault as in the 7-Zip row above, but found while walking the envelope, so
             // the sentence is the envelope's and not that of the name audit.
             rar4_archive a;
             a.file("dir\\name.txt", "x");
             return a.bytes();
         },
         envelope_sentence, "entry 1 `dir\\\\name.txt` has a NUL byte or a backslash in its name (raw_name.byte)"},
        {"rar5_control_in_raw_name_of_split_file",
         [] {
             // The name holds a control byte too, yet the split is what gets reported: that check
             // comes before the name is read, hence `(name not read)` in the line.
             rar5_archive a;
             rar5_file_options split;
             split.header_flags = 0x0010; // continued in the next volume
             a.file("part\x7F.bin", "x", split);
             return a.bytes();
         },
         envelope_sentence, "entry 1 (name not read) continues from or into another volume (rar5.split)"},
        {"rar4_without_end",
         [] {
             // The file block stays whole; only the end block is taken away, so its absence is the
             // one fault.
             rar4_archive a;
             a.file("a.txt", "x");
             a.end.reset();
             return a.bytes();
         },
         envelope_sentence,
         "the archive ends before its end-of-archive block: it is cut short, or one volume of several (rar4.no_end)"},
        {"seven_first_volume", [] { return fixture("adversarial/volume.7z.001"); }, envelope_sentence,
         "the 7-Zip header lies beyond the end of the file: it is cut short, or one volume of several "
         "(seven_start.next_offset)"},
        {"rar5_encryption_record",
         [] {
             // The record sits in the extra area of the file's own header, which itself stays
             // readable. That is why the line can give the name, unlike the rows where the headers
             // are encrypted.
             rar5_archive a;
             rar5_file_options encrypted;
             encrypted.extra = rar5_record(0x01, byte_vector(16, 0)); // file encryption
             a.file("secret.bin", "x", encrypted);
             return a.bytes();
         },
         envelope_sentence,
         "entry 1 `secret.bin` is encrypted (rar5.file_encrypted)"},
    };
}

class Explain : public ::testing::TestWithParam<explain_case> {};

TEST_P(Explain, NamesTheEntryAndTheRuleWhileExtractStaysTheSentenceAlone)
{
    const explain_case& c = GetParam();
    scratch_dir scratch;
    write_file(scratch / "snapshot", c.archive());

    // Each run needs its own staging directory: one that already holds something is refused, and a
    // refused extraction may have written files before it stopped. The two trees are compared at
    // the end.
    const helper_run extracted = run_helper({"--extract", scratch / "snapshot", make_staging(scratch, "extract")});
    EXPECT_EQ(extracted.status, 2);
    EXPECT_EQ(extracted.err, c.sentence);
    EXPECT_EQ(extracted.out, "") << "the ordinary protocol has no explanation";

    const helper_run explained = run_helper({"--explain", scratch / "snapshot", make_staging(scratch, "explain")});
    EXPECT_EQ(explained.status, 2);
    EXPECT_EQ(explained.signal, 0);
    EXPECT_EQ(explained.err, c.sentence) << "the same sentence as the extraction";
    EXPECT_EQ(explained.out, c.line + "\n");
    EXPECT_LE(explained.out.size(), max_line);
    // What the pass wrote stays in its own staging: the same as the extraction's.
    EXPECT_EQ(tree_of(scratch / "explain"), tree_of(scratch / "extract"));
}

INSTANTIATE_TEST_SUITE_P(Rules, Explain, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<explain_case>& row) { return row.param.name; });

TEST(ExplainMode, AnAcceptedArchiveGivesTheExtractionsOwnSummaryAndTree)
{
    scratch_dir scratch;
    rar5_archive a;
    // The directory counts as an entry but not as a file: 3 entries, 2 files, and 3 + 5 = 8 bytes.
    a.dir("d").file("d/a.txt", "abc").file("b.txt", "hello");
    write_file(scratch / "snapshot", a.bytes());
    const helper_run extracted = run_helper({"--extract", scratch / "snapshot", make_staging(scratch, "extract")});
    const helper_run explained = run_helper({"--explain", scratch / "snapshot", make_staging(scratch, "explain")});
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(explained.status, 0);
    EXPECT_EQ(explained.out, "{\"version\":1,\"entries\":3,\"files\":2,\"bytes\":8}\n");
    EXPECT_EQ(explained.out, extracted.out);
    EXPECT_EQ(explained.err, "");
    EXPECT_EQ(tree_of(scratch / "explain"), tree_of(scratch / "extract"));
}

TEST(ExplainMode, RefusalsThatNameNoEntrySayTheirPhase)
{
    scratch_dir scratch;
    write_file(scratch / "snapshot", rar5_files({"a.txt"}));
    const std::string staging = make_staging(scratch);
    // The snapshot is a good archive, so the file placed here is the only fault. An archive fault
    // would be reported first and hide the staging line.
    write_file(staging + "/already-here", {'x'});
    const helper_run busy = run_helper({"--explain", scratch / "snapshot", staging});
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.err, refusal_line(refusal::staging));
    EXPECT_EQ(busy.out, "the staging directory is not new, private (0700, the caller's) and empty\n");

    // A second staging directory, because the first is no longer empty and the missing snapshot
    // has to be the only fault.
    const helper_run missing = run_helper({"--explain", scratch / "nothing", make_staging(scratch, "other")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, refusal_line(refusal::input));
    EXPECT_EQ(missing.out, "the snapshot is not one regular file of 1 to 268,435,456 bytes\n");

    // The usage sentence is unchanged and the pass has no line for it.
    const helper_run usage = run_helper({"--explain", scratch / "snapshot"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, refusal_line(refusal::usage));
    EXPECT_EQ(usage.out, "");
}

TEST(ExplainMode, TheLineStaysBoundedWhateverTheNames)
{
    // Two paths of 1,999 bytes (the most libarchive's RAR5 reader takes is
    // 2,048), of components of control characters that escape to six bytes
    // apiece, meeting in the registry.
    std::string upper;
    std::string lower;
    // Each component has 1 + 248 = 249 bytes, under the limit of 255, so the path rules do not
    // refuse it first. Eight of them and seven slashes make 8 * 249 + 7 = 1,999. The paths differ
    // only in `A` against `a` and so collide after case folding. Escaped in full, the 1,984
    // control characters of one name would take 11,904 bytes, far beyond the bound.
    for (int i = 0; i < 8; ++i) {
        const std::string run(248, '\x01');
        upper += (i == 0 ? "" : "/") + std::string("A") + run;
        lower += (i == 0 ? "" : "/") + std::string("a") + run;
    }
    ASSERT_EQ(upper.size(), 1'999u);
    scratch_dir scratch;
    write_file(scratch / "snapshot", rar5_files({upper, lower}));
    const helper_run explained = run_helper({"--explain", scratch / "snapshot", make_staging(scratch)});
    EXPECT_EQ(explained.status, 2);
    EXPECT_EQ(explained.err, path_sentence);
    // Needed for the newline check below: on an empty string find returns npos, which equals
    // size() - 1 after wrapping, and the check would pass with no line at all.
    ASSERT_FALSE(explained.out.empty());
    EXPECT_LE(explained.out.size(), max_line);
    EXPECT_EQ(explained.out.find('\n'), explained.out.size() - 1) << "one line";
    EXPECT_EQ(explained.out.find('\x01'), std::string::npos) << "every control character escaped";
    // Inserting the comma after the first digit suits a number of four digits: 1999 becomes
    // `1,999`.
    const std::string length = "... (" + std::to_string(upper.size()).insert(1, ",") + " bytes)";
    EXPECT_NE(explained.out.find("entry 2 `a\\u0001"), std::string::npos) << explained.out;
    EXPECT_NE(explained.out.find("entry 1 `A\\u0001"), std::string::npos) << explained.out;
    EXPECT_NE(explained.out.find(length), std::string::npos) << "a cut name says how long it is: " << explained.out;
}

TEST(GroupedNumber, ThousandsAreSeparatedByCommas)
{
    struct row {
        std::uint64_t value;
        const char* shown;
    };
    // 999 and 1,000 lie on either side of the first comma. In 10,001 the low group is the number 1
    // and has to be padded to `001`; without padding it would read `10,1`. The largest value gives
    // the longest text, 20 digits and 6 commas.
    const row rows[] = {
        {0, "0"}, {7, "7"}, {999, "999"}, {1'000, "1,000"}, {1'204, "1,204"}, {10'001, "10,001"},
        {268'435'456, "268,435,456"}, {UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const row& r : rows) {
        // The longest row takes 26 characters and a terminator, so 32 bytes are enough. The
        // returned length leaves the terminator out, while the string comparison relies on it
        // being there.
        char out[32];
        EXPECT_EQ(grouped_number(r.value, out, sizeof out), std::strlen(r.shown));
        EXPECT_STREQ(out, r.shown);
    }
}

} // namespace
