// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The audit of one plain 7-Zip header: its section structure, and a kName
// property that gives every declared file exactly one non-empty, well-formed
// UTF-16 name free of backslashes. Works on memory only; allocates nothing.

#include "sevenzip/parse.h"

namespace {

constexpr std::uint8_t id_end = 0x00;
constexpr std::uint8_t id_header = 0x01;
constexpr std::uint8_t id_archive_properties = 0x02;
constexpr std::uint8_t id_additional_streams_info = 0x03;
constexpr std::uint8_t id_main_streams_info = 0x04;
constexpr std::uint8_t id_files_info = 0x05;
constexpr std::uint8_t property_name = 0x11;

constexpr std::uint64_t min_name_property_bytes = 3; // inclusive: the External byte and one unit
constexpr std::uint8_t surrogate_mask = 0xFC;       // on the high byte of a unit
constexpr std::uint8_t high_surrogate = 0xD8;
constexpr std::uint8_t low_surrogate = 0xDC;

[[nodiscard]] bool byte_remains(const seven_cursor& cursor)
{
    return cursor.position < cursor.size;
}

// Validates the data of a kName property: `size` bytes at `data`, already
// known to lie inside the header. A backslash is refused because a reader of
// the entries may turn it into a separator and change the path the policy
// later sees; lone surrogates are refused because they have no UTF-8 form,
// so the name the policy vets could differ from the name a reader produces.
[[nodiscard]] bool valid_names(const std::uint8_t* data, std::uint64_t size, std::uint64_t file_count)
{
    // An even size would leave half a unit; 3 bytes cannot hold a character
    // and its terminator.
    if (size < min_name_property_bytes || size % 2 == 0)
        return false;
    // Names kept in another stream would escape this audit.
    if (data[0] != 0)
        return false;
    std::uint64_t name_start = 1;
    std::uint64_t names = 0;
    std::uint64_t j = 1;
    // size - j is even and at least 2 inside the loop: both bytes of a unit
    // are in the property.
    while (j < size) {
        const std::uint8_t low = data[j];
        const std::uint8_t high = data[j + 1];
        if (low == 0 && high == 0) {
            if (j == name_start)
                return false;
            ++names;
            if (names > file_count)
                return false;
            j += 2;
            name_start = j;
            continue;
        }
        if (high == 0 && low == 0x5C)
            return false;
        if ((high & surrogate_mask) == high_surrogate) {
            if (size - j < 4 || (data[j + 3] & surrogate_mask) != low_surrogate)
                return false;
            j += 4;
            continue;
        }
        if ((high & surrogate_mask) == low_surrogate)
            return false;
        j += 2;
    }
    // The last name must end with the property: no unterminated tail.
    return names == file_count && name_start == size;
}

// Archive properties: (type, size, bytes) records up to a type 0; none is
// interpreted.
[[nodiscard]] bool read_archive_properties(seven_cursor& cursor)
{
    for (;;) {
        std::uint8_t type = 0;
        if (!seven_take(cursor, type))
            return false;
        if (type == 0)
            return byte_remains(cursor);
        std::uint64_t size = 0;
        if (!snum(cursor, size) || !seven_skip(cursor, size) || !byte_remains(cursor))
            return false;
    }
}

// FilesInfo after its id: the count, then the file properties up to a type 0.
// Only kName is read; every other property is skipped by its size.
[[nodiscard]] bool read_files_info(seven_cursor& cursor, std::uint64_t& file_count, bool& names_seen)
{
    std::uint64_t count = 0;
    if (!snum(cursor, count) || count < 1 || count > max_seven_items)
        return false;
    file_count = count;
    for (;;) {
        std::uint8_t type = 0;
        if (!seven_take(cursor, type))
            return false;
        if (type == 0)
            return byte_remains(cursor);
        std::uint64_t size = 0;
        if (!snum(cursor, size) || size > cursor.size - cursor.position)
            return false;
        if (type == property_name) {
            // A second name list could give a reader names other than the
            // audited ones.
            if (names_seen || !valid_names(cursor.data + cursor.position, size, count))
                return false;
            names_seen = true;
        }
        if (!seven_skip(cursor, size) || !byte_remains(cursor))
            return false;
    }
}

} // namespace

bool smetadata(const std::uint8_t* header, std::uint64_t size, std::uint64_t& file_count)
{
    if (header == nullptr || size == 0 || header[0] != id_header || size == 1)
        return false;
    seven_cursor cursor{header, size, 1};
    streams_summary summary; // filled by sstreams, not consulted here
    bool files_seen = false;
    bool names_seen = false;
    for (;;) {
        std::uint8_t id = 0;
        if (!seven_take(cursor, id))
            return false;
        switch (id) {
        case id_archive_properties:
            if (!read_archive_properties(cursor))
                return false;
            break;
        case id_additional_streams_info:
        case id_main_streams_info:
            if (!sstreams(cursor, summary) || !byte_remains(cursor))
                return false;
            break;
        case id_files_info:
            // One file list only: two would leave the count ambiguous.
            if (files_seen || !read_files_info(cursor, file_count, names_seen))
                return false;
            files_seen = true;
            break;
        case id_end:
            return cursor.position == cursor.size && files_seen && names_seen;
        default:
            // kEncodedHeader among others: a header that is still encoded
            // here has not been decoded, and its names not seen.
            return false;
        }
    }
}
