// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "common/entry_names.h"
#include "common/shown_text.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace {

using velmora::text::shown_as_escape;
using velmora::text::utf8_sequence;

// Appends to a bounded buffer, never splitting a piece.
class shown_text {
public:
    // The buffer needs room + 1 bytes. Terminating it here leaves a valid empty string when
    // nothing is ever added.
    shown_text(char* out, std::size_t room) : out_(out), room_(room) { out_[0] = '\0'; }

    // False, and nothing appended, when the piece does not fit.
    [[nodiscard]] bool add(const char* piece, std::size_t length)
    {
        // used_ never exceeds room_, so the subtraction cannot wrap, whereas used_ + length could
        // for a huge length.
        if (length > room_ - used_)
            return false;
        std::memcpy(out_ + used_, piece, length);
        used_ += length;
        out_[used_] = '\0';
        return true;
    }

    [[nodiscard]] bool add_escape(const char* format, unsigned value)
    {
        char piece[8];
        const int length = std::snprintf(piece, sizeof piece, format, value);
        return length > 0 && add(piece, static_cast<std::size_t>(length));
    }

    // A code point that was valid in its encoding; raw is its encoded form
    // when it is UTF-8, or null when it must be encoded here.
    [[nodiscard]] bool add_point(char32_t point, const std::uint8_t* raw, std::size_t raw_length)
    {
        // Doubling the backslash keeps escapes unambiguous: a name that literally contains \x41 is
        // shown as \\x41, not as the escape of a byte.
        if (point == '\\')
            return add("\\\\", 2);
        if (point == '`')
            return add("\\u0060", 6);
        // A surrogate has no valid UTF-8 form, so it must leave here before the encoder below,
        // which would emit malformed bytes for it.
        if (shown_as_escape(point) || (point >= 0xD800 && point <= 0xDFFF))
            return add_escape("\\u%04X", static_cast<unsigned>(point));
        if (raw != nullptr)
            return add(reinterpret_cast<const char*>(raw), raw_length);
        char encoded[4];
        std::size_t length = 0;
        if (point < 0x80) {
            encoded[length++] = static_cast<char>(point);
        } else if (point < 0x800) {
            encoded[length++] = static_cast<char>(0xC0 | (point >> 6));
            encoded[length++] = static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            // Three-byte form: 0x20AC gives 0xE2, 0x82, 0xAC, from its top 4, middle 6 and low 6
            // bits.
            encoded[length++] = static_cast<char>(0xE0 | (point >> 12));
            encoded[length++] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            encoded[length++] = static_cast<char>(0x80 | (point & 0x3F));
        } else {
            encoded[length++] = static_cast<char>(0xF0 | (point >> 18));
            encoded[length++] = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            encoded[length++] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            encoded[length++] = static_cast<char>(0x80 | (point & 0x3F));
        }
        return add(encoded, length);
    }

    [[nodiscard]] std::size_t used() const { return used_; }

private:
    char* out_;
    std::size_t room_;
    std::size_t used_ = 0;
};

// A slot holds a name of the current phase when its phase is current_phase.
// The table comes zeroed from calloc, so that pages no name reached are
// never touched, and a new phase forgets every name without a write.
struct name_slot {
    char shown[max_shown_name_bytes + 1];
    // Counts the bytes of the source name, not of shown, so it can be larger or smaller than the
    // text kept.
    std::size_t length;
    bool truncated;
    std::uint32_t phase;
};

name_slot* slots = nullptr; // max_noted_entries of them once names are kept
// Starts at 1 because the zeroed slots carry phase 0 and must not pass for noted names.
std::uint32_t current_phase = 1;
bool any_noted = false;
std::uint64_t last_index = 0;

// Null both when names are not kept and when index lies past the table, so callers need only one
// check.
name_slot* slot_for(std::uint64_t index)
{
    return slots != nullptr && index < max_noted_entries ? &slots[index] : nullptr;
}

} // namespace

std::size_t shown_name(const std::uint8_t* utf8, std::size_t length, char* out, std::size_t room, bool& truncated)
{
    shown_text text(out, room);
    truncated = false;
    for (std::size_t at = 0; at < length;) {
        char32_t point = 0;
        const std::size_t sequence = utf8_sequence(utf8 + at, length - at, point);
        // A byte that starts no valid sequence is escaped alone and skipped alone, so decoding
        // resumes at the very next byte.
        const bool fits = sequence == 0 ? text.add_escape("\\x%02X", utf8[at])
                                        : text.add_point(point, utf8 + at, sequence);
        // Stopping at the first piece that does not fit keeps the result a prefix of the name,
        // even if a later, shorter piece would still fit.
        if (!fits) {
            truncated = true;
            break;
        }
        at += sequence == 0 ? 1 : sequence;
    }
    return text.used();
}

std::size_t shown_name_utf16(const std::uint8_t* utf16le, std::size_t length, char* out, std::size_t room,
                             bool& truncated)
{
    shown_text text(out, room);
    truncated = false;
    // A trailing odd byte is dropped by the division and never read.
    const std::size_t units = length / 2;
    const auto unit = [&](std::size_t i) {
        return static_cast<char32_t>(utf16le[2 * i] | (static_cast<unsigned>(utf16le[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units;) {
        char32_t point = unit(i);
        std::size_t used = 1;
        // The bound on i + 1 comes before the reads of the next unit, so a high surrogate at the
        // very end is passed on unpaired.
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            // For example, 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            point = 0x10000 + ((point - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            used = 2;
        }
        if (!text.add_point(point, nullptr, 0)) {
            truncated = true;
            break;
        }
        i += used;
    }
    return text.used();
}

bool keep_entry_names()
{
    // A repeated call keeps the existing table and its names; after a failed allocation it tries
    // again.
    if (slots == nullptr)
        slots = static_cast<name_slot*>(std::calloc(max_noted_entries, sizeof(name_slot)));
    return slots != nullptr;
}

bool entry_names_kept()
{
    return slots != nullptr;
}

void forget_entry_names()
{
    // Slots stamped with the old number stop matching in entry_name. last_index stays stale, which
    // any_noted hides.
    ++current_phase;
    any_noted = false;
}

namespace {

// Notes the name of entry index, shown by show (shown_name or
// shown_name_utf16) from its length bytes.
template <typename Show>
void note_shown(std::uint64_t index, const std::uint8_t* bytes, std::size_t length, Show show)
{
    if (slots == nullptr)
        return;
    // Set before the slot lookup, so an entry past the table still counts as the last one noted,
    // although entry_name has no name for it.
    any_noted = true;
    last_index = index;
    name_slot* slot = slot_for(index);
    if (slot == nullptr)
        return;
    // The returned count is not needed because shown is NUL-terminated; show also sets truncated.
    static_cast<void>(show(bytes, length, slot->shown, max_shown_name_bytes, slot->truncated));
    slot->length = length;
    slot->phase = current_phase;
}

} // namespace

void note_entry_name(std::uint64_t index, const std::uint8_t* utf8, std::size_t length)
{
    note_shown(index, utf8, length, shown_name);
}

void note_entry_name_utf16(std::uint64_t index, const std::uint8_t* utf16le, std::size_t length)
{
    note_shown(index, utf16le, length, shown_name_utf16);
}

bool entry_name(std::uint64_t index, noted_name& name)
{
    const name_slot* slot = slot_for(index);
    if (slot == nullptr || slot->phase != current_phase)
        return false;
    // This points into the table rather than copying, so noting the same index again changes the
    // text behind it. On false, name is left untouched.
    name.shown = slot->shown;
    name.length = slot->length;
    name.truncated = slot->truncated;
    return true;
}

bool last_noted_entry(std::uint64_t& index)
{
    if (!any_noted)
        return false;
    index = last_index;
    return true;
}
