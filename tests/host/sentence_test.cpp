// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The host's sentence table against the helper's own: every sentence the
// helper can print has exactly one reason, and back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/refusal.h"
#include "driver/messages.h"
#include "host/answers.h"
#include "host/host.h"
#include "host/program.h"
#include "support/files.h"

namespace {

using velmora::reason;

// The helper's refusal codes beside the reasons a host sees for them.
struct pairing {
    refusal code;
    reason why;
};

// Rows pair enumerators by name, so the two enums need not number their codes alike. The table has
// 17 rows, and NoHelperSentenceIsLeftOut compares that count with the helper's codes: a new
// refusal with a sentence needs a row here as well as a reason in the host.
constexpr pairing pairings[] = {
    {refusal::limits, reason::limits},         {refusal::usage, reason::usage},
    {refusal::input, reason::input},           {refusal::envelope, reason::envelope},
    {refusal::names, reason::names},           {refusal::staging, reason::staging},
    {refusal::reader_memory, reason::reader_memory}, {refusal::reader_open, reason::reader_open},
    {refusal::header, reason::header},         {refusal::format, reason::format},
    {refusal::entry_kind, reason::entry_kind}, {refusal::size_limit, reason::size_limit},
    {refusal::ratio_limit, reason::ratio_limit}, {refusal::path, reason::path},
    {refusal::create, reason::create},         {refusal::content, reason::content},
    {refusal::end_marker, reason::end_marker},
};

TEST(Sentences, EveryHelperSentenceHasItsReasonAndBack)
{
    for (const pairing& p : pairings) {
        const std::string sentence = refusal_sentence(p.code);
        SCOPED_TRACE(sentence);
        // Both directions start from the helper's own text, so rewording a sentence on one side
        // alone fails here. The second check also keeps two reasons from sharing a row's sentence
        // unnoticed.
        EXPECT_EQ(velmora::reason_of(sentence), p.why);
        EXPECT_EQ(std::string(velmora::sentence_of(p.why)), sentence);
    }
}

TEST(Sentences, NoHelperSentenceIsLeftOut)
{
    // The helper's codes run from none up to the last that has a sentence;
    // a code added to the helper shows up here until the host knows it.
    std::set<std::string> known;
    for (const pairing& p : pairings)
        known.insert(refusal_sentence(p.code));
    int code = static_cast<int>(refusal::none) + 1;
    // The loop ends at the first code whose sentence is empty, so the codes have to be contiguous:
    // a gap would hide every code behind it. The cast is needed because the loop deliberately
    // steps one past the last enumerator.
    for (; *refusal_sentence(static_cast<refusal>(code)) != '\0'; ++code) {
        const std::string sentence = refusal_sentence(static_cast<refusal>(code));
        EXPECT_TRUE(known.count(sentence) == 1) << sentence;
        EXPECT_NE(velmora::reason_of(sentence), reason::unknown) << sentence;
    }
    // With none at 0 and 17 sentences the loop stops at code 18, and 18 - 1 = 17 matches the
    // table. A row listed twice, or a gap in the codes, breaks the equality even when each
    // sentence that was visited is known.
    EXPECT_EQ(static_cast<std::size_t>(code - 1), std::size(pairings));
}

TEST(Sentences, AnythingButAnExactSentenceIsUnknown)
{
    const std::string path = velmora::sentence_of(reason::path);
    // Each variant differs from the real sentence by one small thing: a line end, a space at
    // either side, a lost last character, a lower-case first letter. The last one carries a NUL
    // inside its length, which a comparison of C strings would overlook, so reason_of has to
    // compare the full length.
    for (const std::string& line : {std::string(), path + "\n", path + " ", " " + path, path.substr(0, path.size() - 1),
                                    std::string("archive contains an unsafe, duplicate or conflicting UTF-8 path."),
                                    path + std::string(1, '\0')}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(velmora::reason_of(line), reason::unknown);
    }
    EXPECT_EQ(velmora::reason_of(path), reason::path);
}

TEST(Sentences, NoneAndUnknownHaveNoSentence)
{
    EXPECT_STREQ(velmora::sentence_of(reason::none), "");
    EXPECT_STREQ(velmora::sentence_of(reason::unknown), "");
}

// The manual pages as text: roff's escaped hyphens made plain.
std::string manual(const char* name)
{
    std::string text = read_text(std::string(VELMORA_MAN_DIR) + "/" + name);
    // Erasing the backslash leaves the hyphen at the same index, so the search can resume there
    // without skipping anything. For example "\-\-json" becomes "-\-json" and then "--json". Other
    // roff escapes stay as they are, and the tests below search for them in that form.
    for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at))
        text.erase(at, 1);
    return text;
}

TEST(Sentences, EveryManualPageListsEverySentence)
{
    for (const char* page : {"velmora-archive-helper.1", "velmora-extract.1"}) {
        const std::string text = manual(page);
        for (const pairing& p : pairings) {
            EXPECT_NE(text.find(refusal_sentence(p.code)), std::string::npos) << page << ": " << refusal_sentence(p.code);
        }
    }
}

TEST(Sentences, ReasonNamesAreTheEnumeratorsAndUnique)
{
    EXPECT_STREQ(velmora::reason_name(reason::none), "none");
    EXPECT_STREQ(velmora::reason_name(reason::entry_kind), "entry_kind");
    EXPECT_STREQ(velmora::reason_name(reason::unknown), "unknown");
    EXPECT_STREQ(velmora::reason_name(reason::no_space), "no_space");
    // This reason has a name but no sentence, so it cannot be arrived at by reading a line of the
    // helper's; it is also absent from the pairings.
    EXPECT_STREQ(velmora::sentence_of(reason::no_space), "");
    std::set<std::string> seen;
    int code = 0;
    // Numbering starts at 0 and ends at the first empty name, so the reasons must be contiguous
    // from zero. The insertion into seen fails for a name already met, which is how uniqueness is
    // checked.
    for (; *velmora::reason_name(static_cast<reason>(code)) != '\0'; ++code) {
        const std::string name = velmora::reason_name(static_cast<reason>(code));
        EXPECT_TRUE(std::regex_match(name, std::regex("[a-z_]+"))) << name;
        EXPECT_TRUE(seen.insert(name).second) << name;
    }
    // The loop stops one past the last named reason, so no_space must stay the last enumerator. A
    // reason added behind it, or one without a name before it, changes the count.
    EXPECT_EQ(code, static_cast<int>(reason::no_space) + 1) << "every reason has a name";
}

std::string readme() { return read_text(std::string(VELMORA_MAN_DIR) + "/../README.md"); }

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // std::getline drops the newline, so patterns and comparisons on these lines never include it,
    // and a final newline does not add an empty last line.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The rows of an exit-status table: every line the pattern matches, with
// its exit status and "status" name as the first two groups.
std::vector<exit_row> rows_in(const std::string& text, const std::regex& pattern)
{
    std::vector<exit_row> rows;
    for (const std::string& line : lines_of(text)) {
        std::smatch m;
        // The whole line must match, which keeps prose that merely mentions a number out of the
        // table. The groups are swapped on the way in: a README line "| 4 | `some_name` | text"
        // becomes the row {"some_name", 4}.
        if (std::regex_match(line, m, pattern))
            rows.push_back({m[2].str(), std::stoi(m[1].str())});
    }
    // Sorting makes the order in which a document lists its rows irrelevant. Duplicates are kept,
    // so a row printed twice still differs from the expected table.
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST(Documentation, TheExitStatusTableIsTheSameEverywhere)
{
    std::vector<exit_row> expected = exit_table();
    std::sort(expected.begin(), expected.end());
    const program_run help = run_program({extract_program(), "--help"});
    EXPECT_EQ(rows_in(help.out, std::regex("  ([0-9]+) +([a-z_]+) +.*")), expected) << "--help";
    EXPECT_EQ(rows_in(readme(), std::regex("\\| ([0-9]+) \\| `([a-z_]+)` \\| .*")), expected) << "README.md";
    EXPECT_EQ(rows_in(manual("velmora-extract.1"), std::regex("\\.BR ([0-9]+) \" - \" ([a-z_]+)")), expected)
        << "velmora-extract.1";
}

TEST(Documentation, EveryJsonMemberAndReasonIsDocumented)
{
    const std::string page = manual("velmora-extract.1");
    const std::string text = readme();
    const std::string help = run_program({extract_program(), "--help"}).out;
    for (const char* member :
         {"status", "reason", "sentence", "exit", "entries", "files", "bytes", "signal", "explanation"}) {
        SCOPED_TRACE(member);
        // In roff \(dq is a double quote, and manual() leaves that escape alone, so the page is
        // searched for the escaped form while the README and the help are searched for plain
        // quotes.
        EXPECT_NE(page.find(std::string("\\(dq") + member + "\\(dq"), std::string::npos) << "velmora-extract.1";
        EXPECT_NE(text.find(std::string("`\"") + member + "\"`"), std::string::npos) << "README.md";
        EXPECT_NE(help.find(std::string("\"") + member + "\""), std::string::npos) << "--help";
    }
    // Each sentence beside its name, in the README's table and the page's list.
    for (const pairing& p : pairings) {
        const std::string name = velmora::reason_name(p.why);
        const std::string sentence = refusal_sentence(p.code);
        SCOPED_TRACE(name);
        // The sentence has to stand on the very next line after the bold name, unbroken; wrapping
        // it in the page's source would fail this search.
        EXPECT_NE(page.find(".B " + name + "\n" + sentence + "\n"), std::string::npos) << "velmora-extract.1";
        std::vector<std::string> all = lines_of(text);
        // The row is found by its first cell, the sentence, and only then searched for the name.
        // This proves that the two share a row, which finding each somewhere in the README would
        // not.
        const auto found = std::find_if(all.begin(), all.end(), [&](const std::string& line) {
            return line.rfind("| " + sentence + " |", 0) == 0;
        });
        ASSERT_NE(found, all.end()) << "README.md";
        EXPECT_NE(found->find("| `" + name + "` |"), std::string::npos) << *found;
    }
    // These three have no sentence to look for, so their names alone are checked.
    for (const reason extra : {reason::none, reason::unknown, reason::no_space}) {
        const std::string name = velmora::reason_name(extra);
        EXPECT_NE(page.find(".B " + name + "\n"), std::string::npos) << name;
        EXPECT_NE(text.find("`" + name + "`"), std::string::npos) << name;
    }
}

TEST(Documentation, EveryOptionOfTheHelpIsInThePageAndTheReadme)
{
    const std::string help = run_program({extract_program(), "--help"}).out;
    const std::string page = manual("velmora-extract.1");
    const std::string text = readme();
    std::set<std::string> options;
    // The pattern is anchored at the start of the line, so options mentioned inside a description
    // are not collected. The short form is optional: "  -x, --word  text" yields "--word".
    // Matching stops at the first character that is no lower-case letter, so an attached "=VALUE"
    // is dropped.
    const std::regex option("^ +(?:-[a-z], )?(--[a-z]+)");
    for (const std::string& line : lines_of(help)) {
        std::smatch m;
        if (std::regex_search(line, m, option))
            options.insert(m[1].str());
    }
    // The set is spelled out so that an option that disappears from the help, or a new one, fails
    // here instead of silently changing what the loop below checks.
    EXPECT_EQ(options, (std::set<std::string>{"--help", "--version", "--json", "--explain", "--progress", "--timeout", "--readers",
                                              "--helper"}));
    // The page's pattern demands a space, "=" or line end after the name, so a longer option that
    // begins alike cannot stand in for it. The README search is looser and accepts the name
    // anywhere.
    for (const std::string& name : options) {
        SCOPED_TRACE(name);
        // A tagged paragraph of the OPTIONS section, and the README's synopsis.
        EXPECT_TRUE(std::regex_search(page, std::regex("\\n\\.(B|BR|BI) (-[a-z] \", \" )?" + name + "[ =\\n]")))
            << "velmora-extract.1";
        EXPECT_NE(text.find(name), std::string::npos) << "README.md";
    }
    // The helper's own modes, in its page's synopsis.
    const std::string helper_page = manual("velmora-archive-helper.1");
    for (const char* mode : {"--extract", "--explain"})
        EXPECT_NE(helper_page.find(std::string(".B velmora-archive-helper ") + mode + "\n"), std::string::npos)
            << mode;
}

} // namespace
