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
