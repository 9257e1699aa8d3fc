// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// RAR5 archives written header by header, with real header CRCs and STORED
// (compression information 0) file data with its Data CRC32, so that the
// default archive is one the archive reader lists and extracts:
//
//     byte_vector a = rar5_archive().dir("docs").file("docs/a.txt", "abc").bytes();
//
// Every header is a plain rar5_header that a test may change before bytes():
// header flags, the header type's own fields, extra area, data area, declared sizes
// or a broken CRC.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "builders/bytes.h"

namespace rar5 {

inline constexpr std::uint64_t main_header = 1;
inline constexpr std::uint64_t file_header = 2;
inline constexpr std::uint64_t service_header = 3;
inline constexpr std::uint64_t encryption_header = 4;
inline constexpr std::uint64_t end_header = 5;

inline constexpr std::uint64_t header_extra = 0x0001;
inline constexpr std::uint64_t header_data = 0x0002;
inline constexpr std::uint64_t header_skip_if_unknown = 0x0004;
inline constexpr std::uint64_t header_split_before = 0x0008;
inline constexpr std::uint64_t header_split_after = 0x0010;

inline constexpr std::uint64_t archive_volume = 0x0001;
inline constexpr std::uint64_t archive_volume_number = 0x0002;
inline constexpr std::uint64_t archive_solid = 0x0004;
inline constexpr std::uint64_t archive_recovery = 0x0008;
inline constexpr std::uint64_t archive_locked = 0x0010;

inline constexpr std::uint64_t file_directory = 0x0001;
inline constexpr std::uint64_t file_mtime = 0x0002;
inline constexpr std::uint64_t file_data_crc = 0x0004;
inline constexpr std::uint64_t file_size_unknown = 0x0008;

inline constexpr std::uint64_t record_locator = 1;     // main header
inline constexpr std::uint64_t record_encryption = 1;  // file header
inline constexpr std::uint64_t record_hash = 2;
inline constexpr std::uint64_t record_time = 3;
inline constexpr std::uint64_t record_version = 4;
inline constexpr std::uint64_t record_redirection = 5;
inline constexpr std::uint64_t record_owner = 6;
inline constexpr std::uint64_t record_service = 7;

inline constexpr std::size_t marker_bytes = 8;

} // namespace rar5

// The shortest vint encoding of value, or a longer one of exactly width bytes.
byte_vector vint_bytes(std::uint64_t value, std::size_t width = 0);

// One extra area record: Size, Type, then data.
byte_vector rar5_record(std::uint64_t type, const byte_vector& data = {});

struct rar5_header {
    std::uint64_t type = 0;
    std::uint64_t flags = 0;                  // 0x0001 / 0x0002 are added when extra / data are written
    byte_vector fields;                       // the fields of this header type
    byte_vector extra;                        // the extra area, already encoded records
    byte_vector data;                         // the data area after the header
    std::optional<std::uint64_t> extra_size;  // declared Extra area size; written when set or extra non-empty
    std::optional<std::uint64_t> data_size;   // declared Data size; written when set or data non-empty
    std::optional<std::uint64_t> header_size; // declared Header size; default the true length
    bool bad_crc = false;                     // write Header CRC32 with its lowest bit flipped
};

// The header followed by its data area.
byte_vector encode(const rar5_header& header);

rar5_header rar5_main_header(std::uint64_t archive_flags = 0);
rar5_header rar5_end_header(std::uint64_t end_flags = 0);

struct rar5_file_options {
    std::uint64_t header_flags = 0;            // OR-ed into Header flags
    std::uint64_t file_flags = 0;              // OR-ed into File flags
    bool data_crc = true;                      // write Data CRC32 (File flags 0x0004)
    std::optional<std::uint64_t> unpacked_size;  // default data size
    bool mtime = false;                        // write an mtime field (0x0002)
    std::optional<std::uint64_t> name_length;  // declared Name length; default name length
    std::optional<std::uint64_t> data_size;    // declared Data size; default data size (always written)
    byte_vector after_name;                    // bytes between the name and the extra area
    byte_vector extra;                         // the extra area, already encoded records
};

// A file header (host Unix, compression information 0 for STORED) with its
// data area.
rar5_header rar5_file_header(std::string_view name, const byte_vector& data, const rar5_file_options& options = {});

struct rar5_archive {
    bool marker = true;                               // the 8-byte marker at offset 0
    std::optional<rar5_header> main = rar5_main_header();
    std::vector<rar5_header> headers;                 // between main and end, in order
    std::optional<rar5_header> end = rar5_end_header();
    byte_vector trailing;                             // bytes after the end header

    rar5_archive& file(std::string_view name, std::string_view contents, const rar5_file_options& options = {});
    rar5_archive& dir(std::string_view name, rar5_file_options options = {});
    rar5_archive& header(rar5_header h);

    // The whole archive. When spans is given, it receives [begin, end) of each
    // header's data area: the bytes no header covers.
    byte_vector bytes(std::vector<std::pair<std::size_t, std::size_t>>* spans = nullptr) const;
};
