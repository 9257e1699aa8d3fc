// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "envelope/envelope.h"

#include <array>
#include <cstring>
#include <zlib.h>

#include "common/checksum.h"
#include "common/decode_units.h"
#include "common/file_checks.h"
#include "common/little_endian.h"
#include "common/read_exact.h"
#include "common/seven_format.h"
#include "common/signatures.h"
#include "envelope/envelope_internal.h"

namespace {

using namespace envelope_limits;
using enum fault_rule;

constexpr std::uint64_t signature_probe_bytes = 8;
static_assert(sizeof rar5_marker == signature_probe_bytes);

// The StartHeader: NextHeaderOffset, NextHeaderSize and NextHeaderCRC.
constexpr std::size_t start_header_offset = seven_at_next_header_offset;
constexpr std::size_t start_header_bytes = seven_start_header_bytes;

// Streams length bytes at offset through one fixed chunk buffer into a running
// CRC-32, so nothing sized by the archive is allocated before it is proven.
[[nodiscard]] bool crc32_at(int fd, std::uint64_t offset, std::uint64_t length, std::uint32_t& crc_out)
{
    std::array<std::uint8_t, checksum_chunk_bytes> chunk;
    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        const std::size_t n = length < chunk.size() ? static_cast<std::size_t>(length) : chunk.size();
        if (!read_exact_at(fd, chunk.data(), n, offset))
            return false;
        crc = crc32(crc, chunk.data(), static_cast<uInt>(n));
        offset += n;
        length -= n;
    }
    crc_out = static_cast<std::uint32_t>(crc);
    return true;
}

// The 32-byte signature header must be format version 0.x, its StartHeader
// must match its CRC, and the next header it points to must be non-empty,
// bounded, the last thing in the file and match its own CRC. Anything after
// the next header could be a second archive that another reader would see.
[[nodiscard]] fault check_seven_start_header(int fd, std::uint64_t size)
{
    if (size < seven_signature_header_bytes)
        return refuse(seven_start_short);
    std::uint8_t header[seven_signature_header_bytes];
    if (!read_exact_at(fd, header, sizeof header, 0))
        return refuse(envelope_read);
    // A later major version may change the layout this check relies on; the
    // minor version only marks compatible additions and is not examined.
    if (header[6] != 0)
        return refuse(seven_start_version);
    const std::uint32_t start_crc = le32(header + 8);
    const auto start_actual = static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), header + start_header_offset, static_cast<uInt>(start_header_bytes)));
    if (!checksum_matches(start_crc, start_actual))
        return refuse(seven_start_crc);

    const std::uint64_t next_offset = le64(header + 12);
    const std::uint64_t next_size = le64(header + 20);
    const std::uint32_t next_crc = le32(header + 28);
    const std::uint64_t room = size - seven_signature_header_bytes;
    if (next_offset > room)
        return refuse(seven_start_next_offset);
    if (next_size != room - next_offset)
        return refuse(seven_start_trailing);
    if (next_size < 1 || next_size > max_next_header_bytes)
        return refuse(seven_start_next_size);

    std::uint32_t crc = 0;
    if (!crc32_at(fd, seven_signature_header_bytes + next_offset, next_size, crc))
        return refuse(envelope_read);
    return checksum_matches(next_crc, crc) ? passed : refuse(seven_start_next_crc);
}

} // namespace

fault check_envelope(int fd, std::uint64_t size)
{
    // Only a RAR walk leaves records for extraction, and only the 7-Zip
    // audit that follows leaves units.
    file_check_count = 0;
    forget_decode_units();
    if (size < signature_probe_bytes)
        return refuse(envelope_short);
    std::uint8_t probe[signature_probe_bytes];
    if (!read_exact_at(fd, probe, sizeof probe, 0))
        return refuse(envelope_read);
    // The signatures exclude one another, so the order only fixes which test
    // runs; a signature anywhere but offset 0 (behind a stub) is not looked for.
    if (std::memcmp(probe, seven_signature, sizeof seven_signature) == 0)
        return check_seven_start_header(fd, size);
    if (std::memcmp(probe, rar4_marker, sizeof rar4_marker) == 0)
        return walk_rar4(fd, size);
    if (std::memcmp(probe, rar5_marker, sizeof rar5_marker) == 0) {
        // A marker alone has no headers to prove anything about.
        if (size == sizeof rar5_marker)
            return refuse(envelope_marker_only);
        return walk_rar5(fd, size);
    }
    return refuse(envelope_signature);
}
