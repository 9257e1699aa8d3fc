// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The folded key against Unicode's canonical caseless match, over the whole
// character database: two names with the same canonical caseless form
// (NFD, full case folding, NFD again) must get the same key. The form is
// computed here directly from ICU's normalisers and case folding, apart from
// the fold's own passes; the key of every string must equal the key of its
// canonical caseless form, so that equal forms give equal keys.

#include "paths/path_key.h"
#include "support/character_database.h"

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::u16string full_fold(const std::u16string& s)
{
    UErrorCode status = U_ZERO_ERROR;
    std::u16string out(s.size() * 3 + 16, u'\0');
    const std::int32_t length = u_strFoldCase(out.data(), static_cast<std::int32_t>(out.size()), s.data(),
                                              static_cast<std::int32_t>(s.size()), U_FOLD_CASE_DEFAULT, &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// NFD(full case folding(NFD(s))), the canonical caseless form.
std::u16string canonical_caseless(const std::u16string& s)
{
    return nfd(full_fold(nfd(s)));
}

std::string utf8(const std::u16string& s)
{
    UErrorCode status = U_ZERO_ERROR;
    std::string out(s.size() * 3 + 16, '\0');
    std::int32_t length = 0;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, s.data(),
                static_cast<std::int32_t>(s.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

bool key_of(const std::string& path, std::string& key)
{
    char out[max_key_bytes + 1];
    std::size_t length = 0;
    if (!fold_path_key(path.c_str(), out, length))
        return false;
    key.assign(out, length);
    return true;
}

// Counts the strings whose key differs from the key of their canonical
// caseless form, printing the first few.
struct tally {
    std::size_t strings = 0;
    std::size_t apart = 0;

    void check(const std::u16string& s)
    {
        ++strings;
        std::string key;
        std::string form_key;
        const bool ok = key_of(utf8(s), key);
        const bool form_ok = key_of(utf8(canonical_caseless(s)), form_key);
        if (ok && form_ok && key == form_key)
            return;
        if (++apart <= 10) {
            std::string units;
            for (const char16_t u : s) {
                char hex[8];
                std::snprintf(hex, sizeof hex, " %04X", static_cast<unsigned>(u));
                units += hex;
            }
            ADD_FAILURE() << "key apart from its canonical caseless form:" << units;
        }
    }
};

bool is_hangul_syllable(UChar32 c)
{
    return c >= 0xAC00 && c <= 0xD7A3;
}

// Characters that case folding or canonical decomposition change, or that
// are marks themselves: where a following mark can move the forms apart.
// Hangul syllables decompose into jamo, which have no case: every 28th.
bool interesting_base(UChar32 c)
{
    if (is_hangul_syllable(c))
        return (c - 0xAC00) % 28 == 0;
    std::u16string s;
    append(s, c);
    return u_getCombiningClass(c) != 0 || nfd(s) != s || full_fold(s) != s;
}

TEST(FoldCaseless, EveryCodePointAloneAndBeforeAMarkOfEachClass)
{
    const std::vector<UChar32> marks = one_mark_per_class();
    ASSERT_GT(marks.size(), 50u) << "the database should have its combining classes";
    tally t;
    std::size_t bases = 0;
    for_each_code_point_and_pair(
        marks,
        [&](UChar32 c) {
            const bool base = interesting_base(c);
            bases += base ? 1 : 0;
            return base;
        },
        [&](const std::u16string& s) { t.check(s); });
    std::printf("[ caseless ] %zu strings (%zu bases, %zu mark classes), %zu apart\n", t.strings, bases,
                marks.size(), t.apart);
    EXPECT_EQ(t.apart, 0u);
    EXPECT_GT(t.strings, 1'112'000u);
}

// The pair from the report: equal under canonical caseless match, once kept
// apart because composition came before folding.
TEST(FoldCaseless, GreekWithYpogegrammeniAndCircumflex)
{
    std::string a;
    std::string b;
    ASSERT_TRUE(key_of("\xE1\xBE\x80\xCC\x82", a));          // U+1F80 U+0302
    ASSERT_TRUE(key_of("\xE1\xBC\x80\xCC\x82\xCE\xB9", b));  // U+1F00 U+0302 U+03B9
    EXPECT_EQ(a, b);
}

} // namespace
