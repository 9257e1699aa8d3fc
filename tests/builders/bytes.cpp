// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "builders/bytes.h"

#include <zlib.h>

byte_writer& byte_writer::u8(std::uint8_t v)
{
    bytes.push_back(v);
    return *this;
}

byte_writer& byte_writer::u16le(std::uint16_t v)
{
    return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8));
}

byte_writer& byte_writer::u32le(std::uint32_t v)
{
    return u16le(static_cast<std::uint16_t>(v)).u16le(static_cast<std::uint16_t>(v >> 16));
}

byte_writer& byte_writer::u64le(std::uint64_t v)
{
    return u32le(static_cast<std::uint32_t>(v)).u32le(static_cast<std::uint32_t>(v >> 32));
}

byte_writer& byte_writer::raw(const byte_vector& v)
{
    bytes.insert(bytes.end(), v.begin(), v.end());
    return *this;
}

byte_writer& byte_writer::raw(std::initializer_list<std::uint8_t> v)
{
    bytes.insert(bytes.end(), v.begin(), v.end());
    return *this;
}

byte_writer& byte_writer::text(std::string_view s)
{
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
}

std::uint32_t crc32_of(const std::uint8_t* data, std::size_t size)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const uInt chunk = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
        crc = crc32(crc, data, chunk);
        data += chunk;
        size -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

void put_u32le(byte_vector& v, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        v.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u64le(byte_vector& v, std::size_t at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        v.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

namespace {

// The reflected CRC-32 table (polynomial 0xEDB88320) and, for each entry's
// top byte (all 256 differ), the entry's index.
struct crc_tables {
    std::uint32_t table[256];
    std::uint8_t index_of_top[256];
    crc_tables()
    {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB8'8320 ^ (c >> 1) : c >> 1;
            table[i] = c;
            index_of_top[c >> 24] = static_cast<std::uint8_t>(i);
        }
    }
};

const crc_tables& tables()
{
    static const crc_tables t;
    return t;
}

} // namespace

void forge_crc32(byte_vector& v, std::size_t at, std::uint32_t target)
{
    const crc_tables& t = tables();
    // The register after the bytes before the gap.
    std::uint32_t before = 0xFFFF'FFFF;
    for (std::size_t i = 0; i < at; ++i)
        before = (before >> 8) ^ t.table[(before ^ v[i]) & 0xFF];
    // The register the bytes after the gap must start from: run back from
    // the final register through them.
    std::uint32_t after = ~target;
    for (std::size_t i = v.size(); i-- > at + 4;) {
        const std::uint8_t index = t.index_of_top[after >> 24];
        after = (((after ^ t.table[index]) << 8) | (index ^ v[i])) & 0xFFFF'FFFF;
    }
    // Four steps back from that register give the table indexes the gap's
    // bytes must select; forward from `before`, each byte selects one.
    std::uint8_t indexes[4];
    std::uint32_t r = after;
    for (int k = 3; k >= 0; --k) {
        indexes[k] = t.index_of_top[r >> 24];
        r = (r ^ t.table[indexes[k]]) << 8;
    }
    for (int k = 0; k < 4; ++k) {
        v[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>((before ^ indexes[k]) & 0xFF);
        before = (before >> 8) ^ t.table[indexes[k]];
    }
}
