// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Pieces of the envelope walks that their tests reach directly: the limits
// (so that a test's N and N + 1 cases use the very constants the walks apply),
// the RAR5 variable-length integer decoder, and the two RAR walks.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/limits.h"
#include "common/signatures.h"

namespace envelope_limits {

// 7-Zip: the next header is checksummed through one fixed buffer of this size.
inline constexpr std::size_t checksum_chunk_bytes = 65'536;
inline constexpr std::uint64_t max_next_header_bytes = max_seven_header_bytes; // inclusive; at least 1

// RAR4 and RAR5: file headers in one archive.
inline constexpr std::uint64_t max_file_headers = max_entries; // inclusive

// RAR5: the Header size field, and the declared unpacked size of one file.
inline constexpr std::uint64_t max_rar5_header_size = 2'097'152;     // inclusive; at least 1
inline constexpr std::uint64_t max_rar5_unpacked_size = max_entry_bytes; // inclusive

static_assert(max_next_header_bytes % checksum_chunk_bytes == 0,
              "the largest next header is read in whole chunks");

} // namespace envelope_limits

// The longest RAR5 vint accepted, the longest that libarchive 3.6.2 reads
// as it is written.
inline constexpr std::size_t max_vint_bytes = 8; // inclusive

// Decodes one RAR5 variable-length integer from bytes, starting at position:
// 1 to max_vint_bytes bytes, seven bits each, least significant group first,
// bit 7 of a byte meaning that another follows (so values below 2^56). The
// span's size is the limit: no byte at or past it is read. On true, value
// holds the number and position is just past its last byte. On false, value
// is untouched and position carries no meaning.
[[nodiscard]] bool vint(std::span<const std::uint8_t> bytes, std::size_t& position, std::uint64_t& value);

// The two RAR walks, called by check_envelope once the marker at offset 0
// matched; the same judgement as check_envelope's for such a file.
[[nodiscard]] bool walk_rar4(int fd, std::uint64_t size);
[[nodiscard]] bool walk_rar5(int fd, std::uint64_t size);
