// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes that open each accepted format at offset 0: the 7-Zip signature
// (followed by the format version), the RAR4 marker block and the RAR5
// marker. They exclude one another.
inline constexpr std::uint8_t seven_signature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::uint8_t rar4_marker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
inline constexpr std::uint8_t rar5_marker[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

// The 7-Zip signature header: the signature, the version, the StartHeader's
// CRC and the StartHeader (NextHeaderOffset, NextHeaderSize, NextHeaderCRC).
inline constexpr std::size_t seven_signature_header_bytes = 32;
