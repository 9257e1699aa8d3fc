// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

// The names of the entries a run has read, kept only by the diagnostic pass
// (--explain), so that its one line can say which entry a rule refused and,
// for a conflict, which earlier entry it met. Each name is kept in its shown
// form: escaped (shown_name) and cut to max_shown_name_bytes. Process-wide,
// like the registry; the walks, the name audit and the extraction note the
// names they read, and nothing is kept unless keep_entry_names was called.

inline constexpr std::size_t max_shown_name_bytes = 160;  // inclusive, the escaped form without quotes
inline constexpr std::size_t max_noted_entries = 10'001;  // inclusive: one past every entry limit

// A name in a form a person can read on a terminal and copy back, at most
// room bytes (room >= 12): printable UTF-8 stays as it is; a backslash is
// "\\", a backquote "\u0060"; controls (C0, DEL, C1), line and paragraph
// separators, the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) and the invisible U+200B-U+200D,
// U+2060-U+2064 and U+FEFF are "\uXXXX"; a byte that begins no valid UTF-8
// sequence (overlong forms and surrogates included) is "\xHH". An escape or
// character is never split: when the next one does not fit, the result ends
// there and truncated is true. Returns the bytes written to out; out is
// NUL-terminated (room + 1 bytes).
std::size_t shown_name(const std::uint8_t* utf8, std::size_t length, char* out, std::size_t room, bool& truncated);

// The same for a 7-Zip name in UTF-16LE (length bytes, even): an unpaired
// surrogate is "\uDXXX".
std::size_t shown_name_utf16(const std::uint8_t* utf16le, std::size_t length, char* out, std::size_t room,
                             bool& truncated);

// From now on names are kept. False when the table cannot be allocated.
[[nodiscard]] bool keep_entry_names();

// Whether names are kept (a phase may then ask for a name it would not
// otherwise read).
[[nodiscard]] bool entry_names_kept();

// The name of the entry at index (from 0, in the order the phase reads them),
// replacing what an earlier phase noted there. Does nothing unless names are
// kept. A phase that starts over calls forget_entry_names first.
void note_entry_name(std::uint64_t index, const std::uint8_t* utf8, std::size_t length);
void note_entry_name_utf16(std::uint64_t index, const std::uint8_t* utf16le, std::size_t length);
void forget_entry_names();

struct noted_name {
    const char* shown = nullptr;  // escaped, NUL-terminated
    std::size_t length = 0;       // bytes of the name as the archive holds it
    bool truncated = false;
};

// The name noted for index in the current phase; false when none was.
[[nodiscard]] bool entry_name(std::uint64_t index, noted_name& name);

// The index of the entry noted last in the current phase (the one a phase
// was reading when it refused); false when none was.
[[nodiscard]] bool last_noted_entry(std::uint64_t& index);
