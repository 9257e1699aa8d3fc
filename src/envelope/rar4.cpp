// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The RAR (version 4) envelope walk: every block from just after the marker
// block to the last byte of the file, header CRCs checked, packed data skipped
// by arithmetic and never read.

#include "envelope/envelope_internal.h"

#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <zlib.h>

#include "common/checksum.h"
#include "common/entry_names.h"
#include "common/file_checks.h"
#include "common/little_endian.h"
#include "common/raw_name.h"
#include "envelope/window.h"

namespace {

using envelope_limits::max_file_headers;
using enum fault_rule;
static_assert(max_file_headers <= max_file_checks, "every file header has its record");

constexpr std::uint64_t marker_block_bytes = 7;
constexpr std::size_t prefix_bytes = 7;      // HEAD_CRC, HEAD_TYPE, HEAD_FLAGS, HEAD_SIZE
constexpr std::size_t crc_covered_from = 2;  // HEAD_CRC covers the header after itself

constexpr std::uint8_t main_head = 0x73;
constexpr std::uint8_t file_head = 0x74;
constexpr std::uint8_t endarc_head = 0x7B;
// Every other type is refused: the marker block again (a second archive), and
// comment, recovery-record, sub-block and unknown blocks, whose meaning or
// carried data the walk would have to take on trust.

// MAIN_HEAD flags. Ignored: comment, lock, solid, recovery record, first
// volume, authenticity information; none of them changes what the archive
// reader will find in this one file.
constexpr std::uint16_t main_volume = 0x0001;
constexpr std::uint16_t main_encrypted_headers = 0x0080;

// FILE_HEAD flags. Ignored: comment, solid, dictionary size (but for the
// directory value, noted for extraction, which otherwise sees only the mode
// libarchive reports), Unicode name, salt, version, extended time; they
// change how the entry decodes, not whether it lies wholly in this file
// unencrypted.
// ADD_SIZE (0x8000) is not examined: a file block always carries its packed
// data, and the walk always skips it.
constexpr std::uint16_t file_split_before = 0x0001;
constexpr std::uint16_t file_split_after = 0x0002;
constexpr std::uint16_t file_password = 0x0004;
constexpr std::uint16_t file_large = 0x0100;  // HIGH_PACK_SIZE and HIGH_UNP_SIZE present
constexpr std::uint16_t file_dictionary = 0x00E0; // the dictionary size field
constexpr std::uint16_t file_directory = 0x00E0;  // its value for a directory

// ENDARC_HEAD flags. Ignored: data CRC, reserved space, volume number; they
// only describe volumes, and a next volume is refused by itself.
constexpr std::uint16_t end_next_volume = 0x0001;

// On MAIN_HEAD and ENDARC_HEAD: an ADD_SIZE field follows and the block
// carries data that the walk could not account for.
constexpr std::uint16_t carries_data = 0x8000;

// FILE_HEAD field offsets from the start of the block.
constexpr std::size_t pack_size_at = 7;
constexpr std::size_t unp_size_at = 11;
constexpr std::size_t file_crc_at = 16;
constexpr std::size_t name_size_at = 26;
constexpr std::size_t high_pack_size_at = 32;
constexpr std::size_t high_unp_size_at = 36;
constexpr std::size_t name_at = 32;        // inclusive lower bound of HEAD_SIZE
constexpr std::size_t large_name_at = 40;  // the same with file_large

// Judges one CRC-checked block header of at least prefix_bytes. On true, data holds the length of the
// data the block carries and end tells whether it is the end-of-archive block;
// file_headers has been advanced past a file block.
[[nodiscard]] fault judge_block(std::span<const std::uint8_t> header, std::uint64_t& file_headers, std::uint64_t& data,
                               bool& end)
{
    const std::size_t head_size = header.size();
    const std::uint8_t type = header[2];
    const std::uint16_t flags = le16(&header[3]);
    switch (type) {
    case endarc_head:
        if ((flags & (end_next_volume | carries_data)) != 0)
            return refuse(rar4_end_flags);
        data = 0;
        end = true;
        return passed;
    case main_head:
        if ((flags & main_encrypted_headers) != 0)
            return refuse(rar4_encrypted_headers);
        if ((flags & (main_volume | carries_data)) != 0)
            return refuse(rar4_main_flags);
        data = 0;
        end = false;
        return passed;
    case file_head: {
        if (head_size < name_at)
            return refuse(rar4_file_short);
        if (file_headers >= max_file_headers)
            return refuse(rar4_file_count);
        ++file_headers;
        if ((flags & file_password) != 0)
            return refuse(rar4_file_encrypted);
        if ((flags & (file_split_before | file_split_after)) != 0)
            return refuse(rar4_file_flags);
        std::uint64_t packed = le32(&header[pack_size_at]);
        std::uint64_t unpacked = le32(&header[unp_size_at]);
        std::size_t name_offset = name_at;
        if ((flags & file_large) != 0) {
            if (head_size < large_name_at)
                return refuse(rar4_large_short);
            // Two 32-bit halves: the sum fits in 64 bits.
            packed |= static_cast<std::uint64_t>(le32(&header[high_pack_size_at])) << 32;
            unpacked |= static_cast<std::uint64_t>(le32(&header[high_unp_size_at])) << 32;
            name_offset = large_name_at;
        }
        const std::uint16_t name_size = le16(&header[name_size_at]);
        if (name_size > head_size - name_offset)
            return refuse(rar4_name_size);
        if (const fault name = safe_raw_name(header.data() + name_offset, name_size); !name)
            return name;
        // Every file header carries FILE_CRC; extraction checks it, since
        // the archive reader does not for stored data.
        file_check& check = file_checks[file_headers - 1];
        check.unpacked_size = unpacked;
        check.crc = le32(&header[file_crc_at]);
        check.has_crc = true;
        check.directory = (flags & file_dictionary) == file_directory;
        file_check_count = static_cast<std::size_t>(file_headers);
        data = packed;
        end = false;
        return passed;
    }
    default:
        return refuse(rar4_block_type);
    }
}

// For the diagnostic pass: the raw name of a CRC-checked file block, when
// its fields hold one, before any rule judges the block.
void note_file_name(std::span<const std::uint8_t> header, std::uint64_t entry)
{
    if (!entry_names_kept() || header.size() < name_at)
        return;
    const bool large = (le16(&header[3]) & file_large) != 0;
    const std::size_t offset = large ? large_name_at : name_at;
    if (header.size() < offset)
        return;
    const std::uint16_t name_size = le16(&header[name_size_at]);
    if (name_size <= header.size() - offset)
        note_entry_name(entry, header.data() + offset, name_size);
}

} // namespace

fault walk_rar4(int fd, std::uint64_t size)
{
    // HEAD_SIZE is 16 bits: no block header needs more of the window.
    constexpr std::size_t largest_header = 0xFFFF;
    snapshot_window snapshot(fd, size, largest_header);
    std::uint64_t position = marker_block_bytes;
    std::uint64_t file_headers = 0;
    file_check_count = 0;
    forget_entry_names();
    while (position < size) {
        if (size - position < prefix_bytes)
            return refuse(rar4_truncated);
        std::uint8_t prefix[prefix_bytes];
        if (!snapshot.read(prefix, sizeof prefix, position))
            return refuse(envelope_read);
        const std::uint16_t head_size = le16(prefix + 5);
        if (head_size < prefix_bytes || head_size > size - position)
            return refuse(rar4_head_size);
        const std::uint64_t room = size - position - head_size;

        // The one header buffer of the walk, bounded by HEAD_SIZE (at most
        // 65,535 bytes) and released when this iteration ends.
        const std::unique_ptr<std::uint8_t[]> header(new (std::nothrow) std::uint8_t[head_size]);
        if (!header)
            return refuse(rar4_memory);
        if (!snapshot.read(header.get(), head_size, position))
            return refuse(envelope_read);
        // Every field judged below is taken from the buffer the CRC covers;
        // a prefix that changed between the two reads is not trusted.
        if (std::memcmp(header.get(), prefix, sizeof prefix) != 0)
            return refuse(rar4_prefix_changed);
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), header.get() + crc_covered_from,
                                static_cast<uInt>(head_size - crc_covered_from));
        if (!checksum_matches(le16(header.get()), static_cast<std::uint16_t>(crc & 0xFFFF)))
            return refuse(rar4_header_crc);

        // A rule that refuses a file block names its entry.
        const bool file_block = header[2] == file_head;
        const std::uint64_t entry = file_headers;
        if (file_block)
            note_file_name(std::span<const std::uint8_t>(header.get(), head_size), entry);
        std::uint64_t data = 0;
        bool end = false;
        const fault judged = judge_block(std::span<const std::uint8_t>(header.get(), head_size), file_headers, data, end);
        if (!judged)
            return file_block ? at_entry(judged, entry) : judged;
        if (data > room)
            return refuse(rar4_data_overrun, file_block ? entry : no_entry);
        position += head_size + data;
        if (end) {
            if (position != size)
                return refuse(rar4_end_not_last);
            return file_headers >= 1 ? passed : refuse(rar4_no_files);
        }
    }
    // The file ended without an end-of-archive block.
    return refuse(rar4_no_end);
}
