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
#include "common/file_checks.h"
#include "common/little_endian.h"
#include "common/raw_name.h"
#include "envelope/window.h"

namespace {

using envelope_limits::max_file_headers;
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

// FILE_HEAD flags. Ignored: comment, solid, dictionary size (the directory
// value among them), Unicode name, salt, version, extended time; they change
// how the entry decodes, not whether it lies wholly in this file unencrypted.
// ADD_SIZE (0x8000) is not examined: a file block always carries its packed
// data, and the walk always skips it.
constexpr std::uint16_t file_split_before = 0x0001;
constexpr std::uint16_t file_split_after = 0x0002;
constexpr std::uint16_t file_password = 0x0004;
constexpr std::uint16_t file_large = 0x0100;  // HIGH_PACK_SIZE and HIGH_UNP_SIZE present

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
[[nodiscard]] bool judge_block(std::span<const std::uint8_t> header, std::uint64_t& file_headers, std::uint64_t& data,
                               bool& end)
{
    const std::size_t head_size = header.size();
    const std::uint8_t type = header[2];
    const std::uint16_t flags = le16(&header[3]);
    switch (type) {
    case endarc_head:
        if ((flags & (end_next_volume | carries_data)) != 0)
            return false;
        data = 0;
        end = true;
        return true;
    case main_head:
        if ((flags & (main_volume | main_encrypted_headers | carries_data)) != 0)
            return false;
        data = 0;
        end = false;
        return true;
    case file_head: {
        if (head_size < name_at)
            return false;
        if (file_headers >= max_file_headers)
            return false;
        ++file_headers;
        if ((flags & (file_split_before | file_split_after | file_password)) != 0)
            return false;
        std::uint64_t packed = le32(&header[pack_size_at]);
        std::uint64_t unpacked = le32(&header[unp_size_at]);
        std::size_t name_offset = name_at;
        if ((flags & file_large) != 0) {
            if (head_size < large_name_at)
                return false;
            // Two 32-bit halves: the sum fits in 64 bits.
            packed |= static_cast<std::uint64_t>(le32(&header[high_pack_size_at])) << 32;
            unpacked |= static_cast<std::uint64_t>(le32(&header[high_unp_size_at])) << 32;
            name_offset = large_name_at;
        }
        const std::uint16_t name_size = le16(&header[name_size_at]);
        if (name_size > head_size - name_offset)
            return false;
        if (!safe_raw_name(header.data() + name_offset, name_size))
            return false;
        // Every file header carries FILE_CRC; extraction checks it, since
        // the archive reader does not for stored data.
        file_check& check = file_checks[file_headers - 1];
        check.unpacked_size = unpacked;
        check.crc = le32(&header[file_crc_at]);
        check.has_crc = true;
        file_check_count = static_cast<std::size_t>(file_headers);
        data = packed;
        end = false;
        return true;
    }
    default:
        return false;
    }
}

} // namespace

bool walk_rar4(int fd, std::uint64_t size)
{
    // HEAD_SIZE is 16 bits: no block header needs more of the window.
    constexpr std::size_t largest_header = 0xFFFF;
    snapshot_window snapshot(fd, size, largest_header);
    std::uint64_t position = marker_block_bytes;
    std::uint64_t file_headers = 0;
    file_check_count = 0;
    while (position < size) {
        if (size - position < prefix_bytes)
            return false;
        std::uint8_t prefix[prefix_bytes];
        if (!snapshot.read(prefix, sizeof prefix, position))
            return false;
        const std::uint16_t head_size = le16(prefix + 5);
        if (head_size < prefix_bytes || head_size > size - position)
            return false;
        const std::uint64_t room = size - position - head_size;

        // The one header buffer of the walk, bounded by HEAD_SIZE (at most
        // 65,535 bytes) and released when this iteration ends.
        const std::unique_ptr<std::uint8_t[]> header(new (std::nothrow) std::uint8_t[head_size]);
        if (!header)
            return false;
        if (!snapshot.read(header.get(), head_size, position))
            return false;
        // Every field judged below is taken from the buffer the CRC covers;
        // a prefix that changed between the two reads is not trusted.
        if (std::memcmp(header.get(), prefix, sizeof prefix) != 0)
            return false;
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), header.get() + crc_covered_from,
                                static_cast<uInt>(head_size - crc_covered_from));
        if (!checksum_matches(le16(header.get()), static_cast<std::uint16_t>(crc & 0xFFFF)))
            return false;

        std::uint64_t data = 0;
        bool end = false;
        if (!judge_block(std::span<const std::uint8_t>(header.get(), head_size), file_headers, data, end))
            return false;
        if (data > room)
            return false;
        position += head_size + data;
        if (end)
            return position == size && file_headers >= 1;
    }
    // The file ended without an end-of-archive block.
    return false;
}
