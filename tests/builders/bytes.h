// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Little helpers for writing archive structures field by field.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

using byte_vector = std::vector<std::uint8_t>;

struct byte_writer {
    byte_vector bytes;

    byte_writer& u8(std::uint8_t v);
    byte_writer& u16le(std::uint16_t v);
    byte_writer& u32le(std::uint32_t v);
    byte_writer& u64le(std::uint64_t v);
    byte_writer& raw(const byte_vector& v);
    byte_writer& raw(std::initializer_list<std::uint8_t> v);
    byte_writer& text(std::string_view s);
    [[nodiscard]] std::size_t size() const { return bytes.size(); }
};

// zlib CRC-32 of a range, seeded with 0.
std::uint32_t crc32_of(const std::uint8_t* data, std::size_t size);
inline std::uint32_t crc32_of(const byte_vector& v) { return crc32_of(v.data(), v.size()); }

// Overwrites the four bytes v[at, at + 4) so that crc32_of(v) becomes
// target: CRC-32 is linear, and four free bytes reach every value.
void forge_crc32(byte_vector& v, std::size_t at, std::uint32_t target);

void put_u32le(byte_vector& v, std::size_t at, std::uint32_t value);
void put_u64le(byte_vector& v, std::size_t at, std::uint64_t value);
