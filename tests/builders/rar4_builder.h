// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// RAR (version 4) archives written block by block, with real header CRCs and
// STORED (method 0x30) file data with its real CRC, so that the default
// archive is one the archive reader lists and extracts:
//
//     byte_vector a = rar4_archive().dir("docs").file("docs/a.txt", "abc").bytes();
//
// Every block is a plain rar4_block that a test may change before bytes():
// flags, header body, carried data, a declared HEAD_SIZE or a broken CRC.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "builders/bytes.h"

namespace rar4 {

inline constexpr std::uint8_t main_head = 0x73;
inline constexpr std::uint8_t file_head = 0x74;
inline constexpr std::uint8_t endarc_head = 0x7B;
inline constexpr std::uint8_t marker_head = 0x72;
inline constexpr std::uint8_t comment_head = 0x75;
inline constexpr std::uint8_t subblock_head = 0x77;
inline constexpr std::uint8_t protect_head = 0x78;   // recovery record
inline constexpr std::uint8_t newsub_head = 0x7A;

inline constexpr std::uint16_t main_volume = 0x0001;
inline constexpr std::uint16_t main_solid = 0x0008;
inline constexpr std::uint16_t main_encrypted_headers = 0x0080;
inline constexpr std::uint16_t file_split_before = 0x0001;
inline constexpr std::uint16_t file_split_after = 0x0002;
inline constexpr std::uint16_t file_password = 0x0004;
inline constexpr std::uint16_t file_directory = 0x00E0; // dictionary bits all set
inline constexpr std::uint16_t file_large = 0x0100;
inline constexpr std::uint16_t file_unicode = 0x0200;
inline constexpr std::uint16_t end_next_volume = 0x0001;
inline constexpr std::uint16_t end_old_ignore = 0x4000; // set on the usual end block
inline constexpr std::uint16_t long_block = 0x8000;    // ADD_SIZE present / carries data

inline constexpr std::size_t marker_bytes = 7;
inline constexpr std::size_t prefix_bytes = 7;
inline constexpr std::size_t name_at = 32;
inline constexpr std::size_t large_name_at = 40;

} // namespace rar4

struct rar4_block {
    std::uint8_t type = 0;
    std::uint16_t flags = 0;
    byte_vector body;                        // header bytes after the 7-byte prefix
    byte_vector data;                        // bytes after the header (packed data)
    std::optional<std::uint16_t> head_size;  // declared HEAD_SIZE; default 7 + body.size()
    bool bad_crc = false;                    // write HEAD_CRC with its lowest bit flipped
};

// The header (prefix and body) followed by the carried data.
byte_vector encode(const rar4_block& block);

// MAIN_HEAD with its two reserved fields (13 bytes), and the usual 7-byte
// ENDARC_HEAD with flag 0x4000.
rar4_block rar4_main_head(std::uint16_t flags = 0);
rar4_block rar4_end_head(std::uint16_t flags = rar4::end_old_ignore);

struct rar4_file_options {
    std::uint16_t flags = 0;                 // OR-ed into HEAD_FLAGS beside 0x8000 (and 0x00E0 for dir)
    bool large = false;                      // set 0x0100 and write HIGH_PACK_SIZE / HIGH_UNP_SIZE
    std::optional<std::uint64_t> packed_size;    // declared packed size; default data size
    std::optional<std::uint64_t> unpacked_size;  // declared unpacked size; default data size
    std::optional<std::uint16_t> name_size;      // declared NAME_SIZE; default name length
    byte_vector after_name;                  // header bytes after the name (salt, times, ...)
};

// A FILE_HEAD (host Unix, method STORED, FILE_CRC of data) with data after it.
// A name holding a byte above 0x7F gets the Unicode-name flag 0x0200.
rar4_block rar4_file_head(std::string_view name, const byte_vector& data, const rar4_file_options& options = {});

struct rar4_archive {
    bool marker = true;                          // the 7-byte marker block at offset 0
    std::optional<rar4_block> main = rar4_main_head();
    std::vector<rar4_block> blocks;              // between main and end, in order
    std::optional<rar4_block> end = rar4_end_head();
    byte_vector trailing;                        // bytes after the end block

    rar4_archive& file(std::string_view name, std::string_view contents, const rar4_file_options& options = {});
    rar4_archive& dir(std::string_view name, rar4_file_options options = {});
    rar4_archive& block(rar4_block b);

    // The whole archive. When spans is given, it receives [begin, end) of each
    // block's carried data: the bytes no header covers.
    byte_vector bytes(std::vector<std::pair<std::size_t, std::size_t>>* spans = nullptr) const;
};
