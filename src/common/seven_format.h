// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Facts of the 7-Zip format that more than one reader of it needs: where the
// fields of the signature header lie, and the property ids of the header's
// blocks. The envelope walk, the name audit, the fuzzers and the test
// builders all take them from here, so a byte written by a builder and read
// by a walk cannot mean two things.

#include <cstddef>
#include <cstdint>

#include "common/signatures.h"

// The 32-byte signature header: the 6-byte signature, the 2-byte version,
// the StartHeader's CRC-32, then the StartHeader itself (NextHeaderOffset,
// NextHeaderSize, NextHeaderCRC), which that CRC covers.
inline constexpr std::size_t seven_at_version = 6;
inline constexpr std::size_t seven_at_start_header_crc = 8;
inline constexpr std::size_t seven_at_next_header_offset = 12;
inline constexpr std::size_t seven_at_next_header_size = 20;
inline constexpr std::size_t seven_at_next_header_crc = 28;
inline constexpr std::size_t seven_start_header_bytes = seven_signature_header_bytes - seven_at_next_header_offset;
static_assert(seven_at_version == sizeof seven_signature);
static_assert(seven_at_next_header_crc + 4 == seven_signature_header_bytes);
static_assert(seven_start_header_bytes == 20);

// The property ids (7-Zip's kEnd, kHeader, ...), one byte each.
namespace seven_id {
inline constexpr std::uint8_t end = 0x00;
inline constexpr std::uint8_t header = 0x01;
inline constexpr std::uint8_t archive_properties = 0x02;
inline constexpr std::uint8_t additional_streams_info = 0x03;
inline constexpr std::uint8_t main_streams_info = 0x04;
inline constexpr std::uint8_t files_info = 0x05;
inline constexpr std::uint8_t pack_info = 0x06;
inline constexpr std::uint8_t unpack_info = 0x07;
inline constexpr std::uint8_t substreams_info = 0x08;
inline constexpr std::uint8_t size = 0x09;
inline constexpr std::uint8_t crc = 0x0A;
inline constexpr std::uint8_t folder = 0x0B;
inline constexpr std::uint8_t coders_unpack_size = 0x0C;
inline constexpr std::uint8_t num_unpack_stream = 0x0D;
inline constexpr std::uint8_t empty_stream = 0x0E;
inline constexpr std::uint8_t empty_file = 0x0F;
inline constexpr std::uint8_t anti = 0x10;
inline constexpr std::uint8_t name = 0x11;
inline constexpr std::uint8_t ctime = 0x12;
inline constexpr std::uint8_t atime = 0x13;
inline constexpr std::uint8_t mtime = 0x14;
inline constexpr std::uint8_t attributes = 0x15;
inline constexpr std::uint8_t encoded_header = 0x17;
inline constexpr std::uint8_t dummy = 0x19;
} // namespace seven_id
