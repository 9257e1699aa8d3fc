// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// In the no-checksum fuzz builds our own walks accept any stored CRC, but
// libarchive still checks its own (the 7-Zip next header, RAR4 and RAR5
// header CRCs), so a mutated header would die there before its parser runs.
// The extraction fuzzer therefore writes the true checksums into its copy of
// each input first, as an attacker would: along the RAR4 blocks and RAR5
// headers as far as their sizes hold, and into the 7-Zip start header. The
// stored checksums are never the subject of these runs; the plain fuzz build
// keeps testing them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include <zlib.h>

#include "common/signatures.h"

namespace true_checksums {

inline std::uint32_t crc_of(const std::uint8_t* p, std::size_t n)
{
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

inline std::uint64_t le(const std::uint8_t* p, std::size_t n)
{
    std::uint64_t value = 0;
    for (std::size_t i = n; i-- > 0;)
        value = (value << 8) | p[i];
    return value;
}

inline void put_le(std::uint8_t* p, std::uint64_t value, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A RAR5 vint at a[position], moving position past it; false when it does
// not end inside a or runs past 10 bytes.
inline bool vint(const std::vector<std::uint8_t>& a, std::size_t& position, std::uint64_t& value)
{
    value = 0;
    for (unsigned shift = 0; shift < 70 && position < a.size(); shift += 7) {
        const std::uint8_t byte = a[position++];
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

inline void seven(std::vector<std::uint8_t>& a)
{
    const std::uint64_t offset = le(&a[12], 8);
    const std::uint64_t size = le(&a[20], 8);
    const std::uint64_t room = a.size() - 32;
    if (offset <= room && size <= room - offset)
        put_le(&a[28], crc_of(&a[32 + offset], size), 4);
    put_le(&a[8], crc_of(&a[12], 20), 4);
}

inline void rar4(std::vector<std::uint8_t>& a)
{
    constexpr std::uint16_t long_block = 0x8000; // ADD_SIZE (PACK_SIZE) follows HEAD_SIZE
    std::uint64_t position = 7;
    while (position <= a.size() && a.size() - position >= 7) {
        std::uint8_t* block = &a[position];
        const std::uint64_t head_size = le(block + 5, 2);
        if (head_size < 7 || head_size > a.size() - position)
            return;
        put_le(block, crc_of(block + 2, head_size - 2) & 0xFFFF, 2);
        const std::uint64_t data = (le(block + 3, 2) & long_block) != 0 && head_size >= 11 ? le(block + 7, 4) : 0;
        if (data > a.size() - position - head_size)
            return;
        position += head_size + data;
    }
}

inline void rar5(std::vector<std::uint8_t>& a)
{
    constexpr std::uint64_t has_extra = 0x0001;
    constexpr std::uint64_t has_data = 0x0002;
    std::size_t position = 8;
    while (position < a.size() && a.size() - position > 4) {
        std::size_t field = position + 4;
        std::uint64_t size = 0;
        if (!vint(a, field, size) || size > a.size() - field)
            return;
        const std::size_t end = field + size;
        put_le(&a[position], crc_of(&a[position + 4], end - position - 4), 4);
        std::uint64_t type = 0;
        std::uint64_t flags = 0;
        std::uint64_t extra = 0;
        std::uint64_t data = 0;
        if (!vint(a, field, type) || !vint(a, field, flags) || field > end)
            return;
        if ((flags & has_extra) != 0 && (!vint(a, field, extra) || field > end))
            return;
        if ((flags & has_data) != 0 && (!vint(a, field, data) || field > end))
            return;
        if (data > a.size() - end)
            return;
        position = end + data;
    }
}

// Rewrites every checksum it can find in a, chosen by the signature.
inline void repair(std::vector<std::uint8_t>& a)
{
    if (a.size() >= 32 && std::memcmp(a.data(), seven_signature, sizeof seven_signature) == 0)
        seven(a);
    else if (a.size() >= 8 && std::memcmp(a.data(), rar5_marker, sizeof rar5_marker) == 0)
        rar5(a);
    else if (a.size() >= 7 && std::memcmp(a.data(), rar4_marker, sizeof rar4_marker) == 0)
        rar4(a);
}

} // namespace true_checksums
