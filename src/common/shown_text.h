// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// What of a name or a line may reach a person's terminal as it is, one rule
// for both sides: the helper escapes exactly these code points in the names
// its diagnostic pass shows, and the host shows no line of the helper's that
// holds any of them. Header-only and free of system calls, so that the host
// library includes it without linking anything of the helper's.

#include <cstddef>

namespace velmora::text {

// The length of the UTF-8 sequence at data[0] (room >= 1 bytes readable) and
// its code point; 0 when it is not a valid one (overlong forms, surrogates,
// values above U+10FFFF, a sequence cut short).
[[nodiscard]] constexpr std::size_t utf8_sequence(const unsigned char* data, std::size_t room, char32_t& point)
{
    const unsigned char lead = data[0];
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (length > room)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((data[i] & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (data[i] & 0x3F);
    }
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

// Code points that would not reach a terminal as themselves: controls (C0,
// DEL, C1) move the cursor or start escape sequences, line and paragraph
// separators break the line, the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069) reorder what follows so that a name
// reads differently from its bytes, and the invisible U+200B-U+200D,
// U+2060-U+2064 and U+FEFF make two names look alike.
[[nodiscard]] constexpr bool shown_as_escape(char32_t point)
{
    return point < 0x20 || point == 0x7F || (point >= 0x80 && point <= 0x9F) || point == 0x061C
        || (point >= 0x200B && point <= 0x200F) || (point >= 0x2028 && point <= 0x202E)
        || (point >= 0x2060 && point <= 0x2064) || (point >= 0x2066 && point <= 0x2069) || point == 0xFEFF;
}

} // namespace velmora::text
