// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Names drawn from ICU's character database, for the tests that hold a
// property of names over all of it: every code point alone, and some of them
// before one mark of each canonical combining class. Binaries that include it
// link ICU::uc.
#pragma once

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <string>
#include <vector>

// The canonical decomposition (NFD) of s.
inline std::u16string nfd(const std::u16string& s)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFDInstance(&status);
    std::u16string out(s.size() * 4 + 16, u'\0');
    const std::int32_t length = unorm2_normalize(n, s.data(), static_cast<std::int32_t>(s.size()), out.data(),
                                                 static_cast<std::int32_t>(out.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

inline void append(std::u16string& s, UChar32 c)
{
    UChar units[2];
    std::int32_t n = 0;
    U16_APPEND_UNSAFE(units, n, c);
    s.append(units, units + n);
}

// One mark of each canonical combining class, in code point order.
inline std::vector<UChar32> one_mark_per_class()
{
    std::vector<UChar32> marks;
    bool seen[256] = {};
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        const std::uint8_t ccc = u_getCombiningClass(c);
        if (ccc != 0 && !seen[ccc]) {
            seen[ccc] = true;
            marks.push_back(c);
        }
    }
    return marks;
}

// Visits every code point from U+0001 but the surrogates alone, each followed
// right after by that code point before every one of marks when is_base says
// so.
template <typename Base, typename Visit>
void for_each_code_point_and_pair(const std::vector<UChar32>& marks, Base is_base, Visit visit)
{
    for (UChar32 c = 1; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c))
            continue;
        std::u16string alone;
        append(alone, c);
        visit(alone);
        if (!is_base(c))
            continue;
        for (const UChar32 m : marks) {
            std::u16string pair = alone;
            append(pair, m);
            visit(pair);
        }
    }
}
