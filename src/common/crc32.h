// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

// zlib's crc32 (the ISO-HDLC CRC-32: seeded with 0, chained across chunks),
// folded with carry-less multiplication where the processor has it, so that
// checking the data being written costs a small part of writing it. Gives
// exactly zlib's answer for every input.
[[nodiscard]] std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t n);
