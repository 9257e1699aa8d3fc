// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Every checksum of an archive that can be known without decoding, made true
// again: the data CRC of every stored RAR4 and RAR5 file whose data area is
// its unpacked size; in a 7-Zip archive the digest of every pack stream and,
// for a folder of one Copy coder, of the folder and each of its substreams,
// in the plain header and in a Copy-coded encoded header as in the plain
// header it holds; then every RAR4 and RAR5 header CRC and the 7-Zip start
// header's two (true_checksums.h). Compressed data keeps the CRC of the data
// it was made from: the decoders' output is judged by it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "archive_mutator.h"
#include "true_checksums.h"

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

// The digests of a 7-Zip header walked into v (offsets into a): every pack
// stream's, and every folder's and substream's whose folder is one Copy
// coder, since its unpacked data is its packed stream. Other coders' data
// keeps the digests of what it was made from.
inline void seven_digests(std::vector<std::uint8_t>& a, const archive_mutator::seven::view& v)
{
    using archive_mutator::seven::start_bytes;
    const std::uint64_t room = a.size() - start_bytes;
    if (v.pack_position > room)
        return;
    std::vector<std::pair<std::size_t, std::size_t>> streams; // whole inside a
    std::uint64_t at = start_bytes + v.pack_position;
    for (const std::uint64_t size : v.pack_sizes) {
        if (size > a.size() - at)
            break;
        streams.emplace_back(static_cast<std::size_t>(at), static_cast<std::size_t>(size));
        at += size;
    }
    const auto put = [&a](std::optional<std::size_t> digest, std::size_t from, std::size_t size) {
        if (digest && *digest <= a.size() - 4)
            true_checksums::put_le(&a[*digest], true_checksums::crc_of(a.data() + from, size), 4);
    };
    // The digests are written after their walk, which never sees the bytes of
    // a stream it covers, so no write changes what a later one covers.
    for (std::size_t i = 0; i < streams.size() && i < v.pack_digests.size(); ++i)
        put(v.pack_digests[i], streams[i].first, streams[i].second);
    std::size_t stream = 0, substream = 0, digest = 0;
    // Substreams past every size and digest the walk read change nothing:
    // a mutated count of millions is not walked through.
    const std::size_t useful = std::max(v.substream_sizes.size(), v.substream_digests.size()) + v.folders.size();
    for (const archive_mutator::seven::folder& f : v.folders) {
        if (substream > useful)
            break;
        const std::size_t first = stream;
        stream += f.packed;
        const std::size_t count = static_cast<std::size_t>(f.substreams);
        const bool listed = !(f.substreams == 1 && f.digest);
        const bool known = f.copy && first < streams.size() && f.unpacked <= streams[first].second;
        std::uint64_t from = known ? streams[first].first : 0;
        if (known)
            put(f.digest, streams[first].first, static_cast<std::size_t>(f.unpacked));
        for (std::size_t i = 0; i < count && substream <= useful; ++i, ++substream) {
            const std::uint64_t size = v.substream_sizes_read
                ? (substream < v.substream_sizes.size() ? v.substream_sizes[substream] : ~std::uint64_t{0})
                : (count == 1 ? f.unpacked : ~std::uint64_t{0});
            const bool inside = known && size <= f.unpacked && from - streams[first].first <= f.unpacked - size;
            if (listed && digest < v.substream_digests.size()) {
                if (inside)
                    put(v.substream_digests[digest], static_cast<std::size_t>(from), static_cast<std::size_t>(size));
                ++digest;
            }
            if (inside)
                from += size;
            else
                from = ~std::uint64_t{0} / 2;
        }
    }
}

// The digests of a 7-Zip archive's headers and, where they can be known,
// of its data: those of a plain next header, or those of an encoded one and,
// when it is one Copy folder, first those of the plain header it holds.
inline void seven(std::vector<std::uint8_t>& a)
{
    namespace sz = archive_mutator::seven;
    std::size_t at = 0, size = 0;
    if (!sz::next_header(a, at, size) || size == 0)
        return;
    if (a[at] == 0x01) {
        sz::view v;
        sz::walker w(a, at, at + size, v);
        (void)w.header();
        seven_digests(a, v);
        return;
    }
    if (a[at] != 0x17)
        return;
    sz::encoded e;
    if (sz::encoded_copy(a, at, size, e) && e.inner_at + e.inner_size <= at) {
        sz::view inner;
        sz::walker w(a, e.inner_at, e.inner_at + e.inner_size, inner);
        (void)w.header();
        seven_digests(a, inner);
    }
    sz::view outer;
    sz::walker w(a, at + 1, at + size, outer);
    (void)w.streams();
    seven_digests(a, outer);
}

// Rewrites every checksum that can be known without decoding, chosen by the
// signature: stored data first, then the headers that cover it.
inline void repair(std::vector<std::uint8_t>& a)
{
    if (a.size() >= 32 && std::memcmp(a.data(), seven_signature, sizeof seven_signature) == 0)
        seven(a);
    else if (a.size() >= 8 && std::memcmp(a.data(), rar5_marker, sizeof rar5_marker) == 0)
        rar5_stored_data(a);
    else if (a.size() >= 7 && std::memcmp(a.data(), rar4_marker, sizeof rar4_marker) == 0)
        rar4_stored_data(a);
    true_checksums::repair(a);
}

} // namespace sound_checksums
