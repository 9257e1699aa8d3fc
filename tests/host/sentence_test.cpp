// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The host's sentence table against the helper's own: every sentence the
// helper can print has exactly one reason, and back.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common/refusal.h"
#include "driver/messages.h"
#include "host/host.h"
#include "support/files.h"

namespace {

using velmora::reason;

// The helper's refusal codes beside the reasons a host sees for them.
struct pairing {
    refusal code;
    reason why;
};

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
    for (; *refusal_sentence(static_cast<refusal>(code)) != '\0'; ++code) {
        const std::string sentence = refusal_sentence(static_cast<refusal>(code));
        EXPECT_TRUE(known.count(sentence) == 1) << sentence;
        EXPECT_NE(velmora::reason_of(sentence), reason::unknown) << sentence;
    }
    EXPECT_EQ(static_cast<std::size_t>(code - 1), std::size(pairings));
}

TEST(Sentences, AnythingButAnExactSentenceIsUnknown)
{
    const std::string path = velmora::sentence_of(reason::path);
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

} // namespace
