// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// A custom mutator for the targets that read whole archives: libFuzzer's own
// mutation, then every checksum the mutation broke and that can be known
// without decoding is made true again: the data CRC of every stored RAR4
// and RAR5 file whose data area is its unpacked size, then every RAR4 and
// RAR5 header CRC and the 7-Zip start header's two (true_checksums.h). In
// the checksum-checked preset a mutated header thus reaches the rules behind
// its CRC, and every corpus file keeps sound header checksums, so it replays
// against the release helper as it is. Compressed data keeps the CRC of the
// data it was made from: the decoders' output is judged by it. One mutation
// in eight keeps the checksums it has, so that the checksum rules stay
// reached in that preset too.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "true_checksums.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace sound_checksums {

inline void rar4_stored_data(std::vector<std::uint8_t>& a)
{
    constexpr unsigned file_head = 0x74;
    constexpr unsigned large = 0x0100;
    constexpr unsigned long_block = 0x8000;
    constexpr std::uint8_t stored = 0x30;
    std::size_t at = 7;
    while (at <= a.size() && a.size() - at >= 7) {
        std::uint8_t* b = &a[at];
        const std::size_t head = static_cast<std::size_t>(true_checksums::le(b + 5, 2));
        const unsigned flags = static_cast<unsigned>(true_checksums::le(b + 3, 2));
        if (head < 7 || head > a.size() - at)
            return;
        std::uint64_t data = (flags & long_block) != 0 && head >= 11 ? true_checksums::le(b + 7, 4) : 0;
        if (b[2] == file_head && head >= ((flags & large) != 0 ? 40 : 32)) {
            const std::uint64_t packed = data | ((flags & large) != 0 ? true_checksums::le(b + 32, 4) << 32 : 0);
            const std::uint64_t unpacked
                = true_checksums::le(b + 11, 4) | ((flags & large) != 0 ? true_checksums::le(b + 36, 4) << 32 : 0);
            data = packed;
            if (b[25] == stored && packed == unpacked && packed <= a.size() - at - head)
                true_checksums::put_le(b + 16, true_checksums::crc_of(b + head, static_cast<std::size_t>(packed)), 4);
        }
        if (data > a.size() - at - head)
            return;
        at += head + static_cast<std::size_t>(data);
    }
}

inline void rar5_stored_data(std::vector<std::uint8_t>& a)
{
    std::size_t at = 8;
    while (at < a.size() && a.size() - at > 4) {
        std::size_t field = at + 4;
        std::uint64_t size = 0;
        if (!true_checksums::vint(a, field, size) || size > a.size() - field)
            return;
        const std::size_t end = field + static_cast<std::size_t>(size);
        std::uint64_t type = 0, flags = 0, extra = 0, data = 0;
        if (!true_checksums::vint(a, field, type) || !true_checksums::vint(a, field, flags)
            || ((flags & 1) != 0 && !true_checksums::vint(a, field, extra))
            || ((flags & 2) != 0 && !true_checksums::vint(a, field, data)) || field > end || data > a.size() - end)
            return;
        std::uint64_t file_flags = 0, unpacked = 0, attributes = 0, compression = 0;
        if (type == 2 && true_checksums::vint(a, field, file_flags) && true_checksums::vint(a, field, unpacked)
            && true_checksums::vint(a, field, attributes)) {
            if ((file_flags & 2) != 0)
                field += 4;
            const std::size_t crc_at = field;
            if ((file_flags & 4) != 0)
                field += 4;
            if ((file_flags & 4) != 0 && field <= end && true_checksums::vint(a, field, compression) && field <= end
                && ((compression >> 7) & 7) == 0 && unpacked == data)
                true_checksums::put_le(&a[crc_at], true_checksums::crc_of(&a[end], static_cast<std::size_t>(data)), 4);
        }
        at = end + static_cast<std::size_t>(data);
    }
}

inline void repair(std::vector<std::uint8_t>& a)
{
    if (a.size() >= 8 && std::memcmp(a.data(), rar5_marker, sizeof rar5_marker) == 0)
        rar5_stored_data(a);
    else if (a.size() >= 7 && std::memcmp(a.data(), rar4_marker, sizeof rar4_marker) == 0)
        rar4_stored_data(a);
    true_checksums::repair(a);
}

} // namespace sound_checksums

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed)
{
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 8 == 0)
        return size;
    std::vector<std::uint8_t> archive(data, data + size);
    sound_checksums::repair(archive);
    if (size != 0)
        std::memcpy(data, archive.data(), size);
    return size;
}
