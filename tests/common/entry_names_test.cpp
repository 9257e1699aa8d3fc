// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// How the diagnostic pass shows an entry's name: everything that could steer
// a terminal or hide in plain sight is an escape, nothing else changes, and
// a cut never splits a character or an escape.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/entry_names.h"

namespace {

// Checks the conversion of entry names to displayable text, from bytes and from UTF-16LE, and the
// store that keeps such names by entry index. Two helpers hand the converters a buffer of a chosen
// size, and the table tests compare the returned text and the truncation flag. The last test
// drives the store, whose state lives outside the test: notes made before keep_entry_names() must
// be dropped, later ones can be read back, and forget_entry_names() clears them, so its steps
// depend on their order.
std::string shown(const std::string& bytes, std::size_t room, bool& truncated)
{
    // One byte more than room, for the terminator. The '#' fill makes a missing terminator show up
    // in the check below.
    std::vector<char> out(room + 1, '#');
    const std::size_t length
        = shown_name(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out.data(), room, truncated);
    EXPECT_EQ(out[length], '\0');
    return std::string(out.data(), length);
}

std::string shown16(const std::u16string& units, std::size_t room, bool& truncated)
{
    std::string bytes;
    // Each unit is split low byte first, so U+00E9 becomes E9 00, the order in which the converter
    // takes its input.
    for (const char16_t unit : units) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    std::vector<char> out(room + 1, '#');
    const std::size_t length = shown_name_utf16(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                                out.data(), room, truncated);
    return std::string(out.data(), length);
}

TEST(ShownName, EscapesWhatATerminalWouldNotShowAsItIs)
{
    struct row {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const row rows[] = {
        {"plain ASCII", "include/linux/xt_CONNMARK.h", "include/linux/xt_CONNMARK.h"},
        {"printable UTF-8 stays", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80"},
        {"newline", "a\nb", "a\\u000Ab"},
        {"carriage return and tab", "a\rb\tc", "a\\u000Db\\u0009c"},
        {"escape sequence", "\x1B[31mred", "\\u001B[31mred"},
        {"NUL inside", std::string("a\0b", 3), "a\\u0000b"},
        {"DEL", "a\x7F", "a\\u007F"},
        {"C1 CSI", "a\xC2\x9B" "31m", "a\\u009B31m"},
        {"C1 NEL", "a\xC2\x85", "a\\u0085"},
        {"right-to-left override", "evil\xE2\x80\xAEtxt.exe", "evil\\u202Etxt.exe"},
        {"left-to-right embedding", "\xE2\x80\xAA" "a", "\\u202Aa"},
        {"pop directional formatting", "a\xE2\x80\xAC", "a\\u202C"},
        {"right-to-left isolate", "\xE2\x81\xA7" "a", "\\u2067a"},
        {"pop directional isolate", "a\xE2\x81\xA9", "a\\u2069"},
        {"first strong isolate", "\xE2\x81\xA8", "\\u2068"},
        {"arabic letter mark", "\xD8\x9C", "\\u061C"},
        {"right-to-left mark", "\xE2\x80\x8F", "\\u200F"},
        {"line separator", "a\xE2\x80\xA8" "b", "a\\u2028b"},
        {"zero-width joiner", "a\xE2\x80\x8D" "b", "a\\u200Db"},
        {"byte order mark", "\xEF\xBB\xBF" "a", "\\uFEFFa"},
        {"backslash", "a\\b", "a\\\\b"},
        {"backquote", "a`b", "a\\u0060b"},
        {"lone continuation byte", "a\x80" "b", "a\\x80b"},
        {"invalid lead byte", "\xFF\xFE", "\\xFF\\xFE"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"overlong three-byte NUL", "\xE0\x80\x80", "\\xE0\\x80\\x80"},
        {"UTF-8 surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"truncated sequence at the end", "a\xE6\x97", "a\\xE6\\x97"},
        {"empty", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Starts as true, so the check below also proves that the converter clears the flag.
        bool truncated = true;
        EXPECT_EQ(shown(r.bytes, max_shown_name_bytes, truncated), r.expected);
        EXPECT_FALSE(truncated);
    }
}

TEST(ShownName, UTF16NamesShowTheSameAndUnpairedSurrogatesAsEscapes)
{
    struct row {
        const char* name;
        std::u16string units;
        std::string expected;
    };
    const row rows[] = {
        {"ASCII", u"docs/a.txt", "docs/a.txt"},
        {"BMP letters", u"caf\u00E9", "caf\xC3\xA9"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"newline", u"a\nb", "a\\u000Ab"},
        {"right-to-left override", u"a\u202Eb", "a\\u202Eb"},
        {"C1", u"a\u0085", "a\\u0085"},
        {"lone high surrogate", std::u16string{u'a', char16_t(0xD800), u'b'}, "a\\uD800b"},
        {"lone low surrogate", std::u16string{char16_t(0xDC01)}, "\\uDC01"},
        {"high surrogate at the end", std::u16string{u'a', char16_t(0xDBFF)}, "a\\uDBFF"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bool truncated = true;
        EXPECT_EQ(shown16(r.units, max_shown_name_bytes, truncated), r.expected);
        EXPECT_FALSE(truncated);
    }
}

TEST(ShownName, LongNamesAreCutBetweenCharactersAndSaySo)
{
    struct row {
        const char* name;
        std::string bytes;
        std::size_t room;
        std::string expected;
        bool truncated;
    };
    // Room counts output bytes without the terminator. "ab" and an escaped newline need 2 + 6 = 8,
    // so with 7 the whole escape goes and "ab" is left, even though five bytes stay unused.
    const row rows[] = {
        {"exactly fits", "abcd", 4, "abcd", false},
        {"one byte over", "abcde", 4, "abcd", true},
        {"escape is not split", "ab\n", 7, "ab", true},
        {"escape just fits", "ab\n", 8, "ab\\u000A", false},
        {"multi-byte character is not split", "a\xE6\x97\xA5", 3, "a", true},
        {"byte escape is not split", "a\xFF", 4, "a", true},
        {"backslash pair is not split", "a\\", 2, "a", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Starts as the opposite of the expected value, so a converter that leaves the flag alone
        // fails in both directions.
        bool truncated = !r.truncated;
        EXPECT_EQ(shown(r.bytes, r.room, truncated), r.expected);
        EXPECT_EQ(truncated, r.truncated);
    }
    // The longest path the policy admits, all of it escapes: bounded.
    bool truncated = false;
    // Each newline grows to six bytes, 24576 in all. A length divisible by six then shows that the
    // cut fell between two escapes.
    const std::string shown_long = shown(std::string(4096, '\n'), max_shown_name_bytes, truncated);
    EXPECT_TRUE(truncated);
    EXPECT_LE(shown_long.size(), max_shown_name_bytes);
    EXPECT_EQ(shown_long.size() % 6, 0u);
}

TEST(EntryNames, KeptOnlyWhenAskedAndForgottenPerPhase)
{
    noted_name name;
    const std::uint8_t before[] = {'x'};
    // Must run before keep_entry_names(), and needs a process in which nothing has turned keeping
    // on yet.
    note_entry_name(0, before, sizeof before);
    EXPECT_FALSE(entry_name(0, name)) << "names kept without the diagnostic pass";

    // Fatal on failure, since the later reads mean nothing if names are not being kept.
    ASSERT_TRUE(keep_entry_names());
    const std::string first = "xt_CONNMARK.h";
    // Longer than max_shown_name_bytes, so the stored text has to be cut.
    const std::string second(300, 'n');
    note_entry_name(0, reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
    // The last valid index and the first one past it: the former must be stored, the latter
    // ignored.
    note_entry_name(max_noted_entries - 1, reinterpret_cast<const std::uint8_t*>(second.data()), second.size());
    note_entry_name(max_noted_entries, reinterpret_cast<const std::uint8_t*>(first.data()), first.size());

    ASSERT_TRUE(entry_name(0, name));
    EXPECT_STREQ(name.shown, "xt_CONNMARK.h");
    EXPECT_EQ(name.length, first.size());
    EXPECT_FALSE(name.truncated);
    ASSERT_TRUE(entry_name(max_noted_entries - 1, name));
    EXPECT_EQ(std::string(name.shown), std::string(max_shown_name_bytes, 'n'));
    // The length is that of the name as noted, not of the cut text, so a reader can tell how much
    // is missing.
    EXPECT_EQ(name.length, 300u);
    EXPECT_TRUE(name.truncated);
    EXPECT_FALSE(entry_name(max_noted_entries, name));
    // Index 1 is in range but was never noted, which must read as absent and not as an empty name.
    EXPECT_FALSE(entry_name(1, name));

    forget_entry_names();
    // Entry 0 was readable before the call, so this failure can only come from forgetting.
    EXPECT_FALSE(entry_name(0, name));
}

} // namespace
