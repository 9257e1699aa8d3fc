// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The 7-Zip NUMBER reader and the StreamsInfo validator. Both walk a buffer
// already in memory through a seven_cursor; nothing here reads a file or
// allocates.

#include "sevenzip/parse.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// Property ids of a StreamsInfo, as 7-Zip publishes them.
using enum fault_rule;

constexpr std::uint8_t id_end = seven_id::end;
constexpr std::uint8_t id_pack_info = seven_id::pack_info;
constexpr std::uint8_t id_unpack_info = seven_id::unpack_info;
constexpr std::uint8_t id_substreams_info = seven_id::substreams_info;
constexpr std::uint8_t id_size = seven_id::size;
constexpr std::uint8_t id_crc = seven_id::crc;
constexpr std::uint8_t id_folder = seven_id::folder;
constexpr std::uint8_t id_coders_unpack_size = seven_id::coders_unpack_size;
constexpr std::uint8_t id_num_unpack_stream = seven_id::num_unpack_stream;

// Coder flag byte. 0x40 (alternative methods) and 0x80 (reserved) are refused
// rather than ignored: a reader that honours them would see a different coder
// list from the one audited here.
constexpr std::uint8_t coder_id_length_mask = 0x0F;
constexpr std::uint8_t coder_complex = 0x10;
constexpr std::uint8_t coder_has_properties = 0x20;
constexpr std::uint8_t coder_refused_bits = 0xC0;

// Each digest is a CRC-32 of four bytes; lists never exceed max_seven_items
// entries, so the skip below cannot wrap.
constexpr std::uint64_t digest_bytes = 4;
static_assert(max_seven_items <= UINT64_MAX / digest_bytes);

[[nodiscard]] bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high)
{
    return value >= low && value <= high;
}

// Reads the body of a kCRC block over n items (the id already taken) and skips
// the CRC values of the defined items. When defined is not null, item k's
// defined bit is stored in defined[k]. n must be at most max_seven_items; a
// larger n is refused so the skip stays bounded whoever calls.
[[nodiscard]] fault read_digests(seven_cursor& cursor, std::uint64_t n, std::uint8_t* defined)
{
    // Backs up the callers' bounds (pack_count, folder_count, substream_digests): defined holds max_seven_items.
    if (n > max_seven_items)
        return refuse(seven_digests_count);
    std::uint8_t all_defined = 0;
    if (!seven_take(cursor, all_defined) || all_defined > 1)
        return refuse(seven_digests_all_defined);
    std::uint64_t defined_count = 0;
    if (all_defined == 1) {
        defined_count = n;
        if (defined != nullptr)
            std::memset(defined, 1, static_cast<std::size_t>(n));
    } else {
        // Most significant bit first; bits past n in the last byte are padding.
        std::uint8_t bits = 0;
        for (std::uint64_t k = 0; k < n; ++k) {
            if (k % 8 == 0 && !seven_take(cursor, bits))
                return refuse(seven_digests_vector);
            const auto bit = static_cast<std::uint8_t>((bits >> (7 - k % 8)) & 1u);
            defined_count += bit;
            if (defined != nullptr)
                defined[k] = bit;
        }
    }
    return seven_skip(cursor, digest_bytes * defined_count) ? passed : refuse(seven_digests_values);
}

// Reads `count` NUMBERs whose values are not needed.
[[nodiscard]] bool skip_numbers(seven_cursor& cursor, std::uint64_t count)
{
    std::uint64_t ignored = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!snum(cursor, ignored))
            return false;
    }
    return true;
}

[[nodiscard]] fault read_pack_info(seven_cursor& cursor, streams_summary& summary)
{
    std::uint64_t pack_position = 0;
    std::uint64_t count = 0;
    if (!snum(cursor, pack_position) || !snum(cursor, count) || !in_range(count, 1, max_seven_items))
        return refuse(seven_pack_count);
    summary.pack_stream_count = count;
    std::uint8_t id = 0;
    if (!seven_take(cursor, id) || id != id_size)
        return refuse(seven_pack_size_id);
    if (!skip_numbers(cursor, count))
        return refuse(seven_pack_sizes);
    if (!seven_take(cursor, id))
        return refuse(seven_pack_truncated);
    if (id == id_crc) {
        if (const fault digests = read_digests(cursor, count, nullptr); !digests)
            return digests;
        if (!seven_take(cursor, id))
            return refuse(seven_pack_truncated);
    }
    return id == id_end ? passed : refuse(seven_pack_end);
}

// The memory a coder declares it decodes with: LZMA's and PPMd's 32-bit
// dictionary or model size after the first property byte, LZMA2's
// dictionary from its one property byte; 0 for coders that declare none
// (their buffers are small and fixed).
[[nodiscard]] std::uint64_t declared_memory(const std::uint8_t* id, std::uint8_t id_length,
                                            const std::uint8_t* properties, std::uint64_t length)
{
    static constexpr std::uint8_t lzma[] = {0x03, 0x01, 0x01};
    static constexpr std::uint8_t ppmd[] = {0x03, 0x04, 0x01};
    if (id_length == 1 && id[0] == 0x21 && length >= 1) {
        const unsigned bits = std::min<unsigned>(properties[0], 40);
        return bits == 40 ? 0xFFFF'FFFFu : std::uint64_t{2u | (bits & 1u)} << (bits / 2 + 11);
    }
    const bool sized = (id_length == 3 && std::memcmp(id, lzma, 3) == 0) || (id_length == 3 && std::memcmp(id, ppmd, 3) == 0);
    if (sized && length >= 5)
        return static_cast<std::uint64_t>(properties[1]) | static_cast<std::uint64_t>(properties[2]) << 8
            | static_cast<std::uint64_t>(properties[3]) << 16 | static_cast<std::uint64_t>(properties[4]) << 24;
    return 0;
}

// One folder: its coders, bind pairs and packed-stream indexes. Every index is
// bounded by the folder's own stream totals, so no later reader can be sent
// to a stream the folder does not have.
[[nodiscard]] fault read_folder(seven_cursor& cursor, std::uint32_t& out_streams, std::uint64_t& memory)
{
    std::uint64_t coder_count = 0;
    if (!snum(cursor, coder_count) || !in_range(coder_count, 1, max_seven_coders_per_folder))
        return refuse(seven_coder_count);
    // At most 32 coders of at most 64 streams each: the totals stay far below
    // any wrap.
    std::uint64_t total_in = 0;
    std::uint64_t total_out = 0;
    for (std::uint64_t c = 0; c < coder_count; ++c) {
        std::uint8_t flags = 0;
        if (!seven_take(cursor, flags) || (flags & coder_refused_bits) != 0)
            return refuse(seven_coder_flags);
        const std::uint8_t id_length = flags & coder_id_length_mask;
        const std::uint8_t* const id = cursor.data + cursor.position;
        if (id_length == 0 || !seven_skip(cursor, id_length))
            return refuse(seven_coder_id);
        std::uint64_t in = 1;
        std::uint64_t out = 1;
        if ((flags & coder_complex) != 0) {
            if (!snum(cursor, in) || !snum(cursor, out))
                return refuse(seven_coder_streams);
            if (!in_range(in, 1, max_seven_coder_streams) || !in_range(out, 1, max_seven_coder_streams))
                return refuse(seven_coder_streams);
        }
        if ((flags & coder_has_properties) != 0) {
            std::uint64_t length = 0;
            if (!snum(cursor, length) || length > max_seven_coder_properties)
                return refuse(seven_coder_properties);
            const std::uint8_t* const properties = cursor.data + cursor.position;
            if (!seven_skip(cursor, length))
                return refuse(seven_coder_properties);
            memory += declared_memory(id, id_length, properties, length);
        }
        total_in += in;
        total_out += out;
    }
    if (!in_range(total_out, 1, max_seven_folder_out_streams))
        return refuse(seven_folder_out_streams);
    const std::uint64_t bind_pairs = total_out - 1;
    if (total_in < bind_pairs)
        return refuse(seven_bind_pairs);
    for (std::uint64_t b = 0; b < bind_pairs; ++b) {
        std::uint64_t in_index = 0;
        std::uint64_t out_index = 0;
        if (!snum(cursor, in_index) || !snum(cursor, out_index))
            return refuse(seven_bind_pair_index);
        if (in_index >= total_in || out_index >= total_out)
            return refuse(seven_bind_pair_index);
    }
    const std::uint64_t packed_streams = total_in - bind_pairs;
    if (packed_streams >= 2) {
        for (std::uint64_t p = 0; p < packed_streams; ++p) {
            std::uint64_t index = 0;
            if (!snum(cursor, index) || index >= total_in)
                return refuse(seven_packed_index);
        }
    }
    out_streams = static_cast<std::uint32_t>(total_out);
    return passed;
}

[[nodiscard]] fault read_unpack_info(seven_cursor& cursor, streams_summary& summary)
{
    std::uint8_t id = 0;
    if (!seven_take(cursor, id) || id != id_folder)
        return refuse(seven_folder_id);
    std::uint64_t count = 0;
    if (!snum(cursor, count) || !in_range(count, 1, max_seven_items))
        return refuse(seven_folder_count);
    // Folders kept in another stream would hide their coders from this walk.
    std::uint8_t external = 0;
    if (!seven_take(cursor, external) || external != 0)
        return refuse(seven_folders_external);
    summary.folder_count = count;
    for (std::uint64_t f = 0; f < count; ++f) {
        std::uint64_t memory = 0;
        if (const fault folder = read_folder(cursor, summary.folder_out_streams[f], memory); !folder)
            return folder;
        summary.decoder_bytes = std::max(summary.decoder_bytes, memory);
        summary.folder_unpack_streams[f] = 1;
    }
    if (!seven_take(cursor, id) || id != id_coders_unpack_size)
        return refuse(seven_unpack_size_id);
    for (std::uint64_t f = 0; f < count; ++f) {
        for (std::uint32_t out = 0; out < summary.folder_out_streams[f]; ++out) {
            std::uint64_t unpack_size = 0;
            if (!snum(cursor, unpack_size))
                return refuse(seven_unpack_sizes);
            summary.empty_unpack_size |= unpack_size == 0 ? 1 : 0;
        }
    }
    if (!seven_take(cursor, id))
        return refuse(seven_unpack_truncated);
    if (id == id_crc) {
        if (const fault digests = read_digests(cursor, count, summary.folder_crc_defined); !digests)
            return digests;
        if (!seven_take(cursor, id))
            return refuse(seven_unpack_truncated);
    }
    return id == id_end ? passed : refuse(seven_unpack_end);
}

[[nodiscard]] fault read_substreams_info(seven_cursor& cursor, streams_summary& summary)
{
    summary.has_substreams = 1;
    const std::uint64_t folders = summary.folder_count;
    std::uint8_t id = 0;
    if (!seven_take(cursor, id))
        return refuse(seven_substreams_truncated);
    if (id == id_num_unpack_stream) {
        for (std::uint64_t f = 0; f < folders; ++f) {
            std::uint64_t streams = 0;
            if (!snum(cursor, streams) || streams > max_seven_folder_unpack_streams)
                return refuse(seven_unpack_streams);
            summary.folder_unpack_streams[f] = static_cast<std::uint32_t>(streams);
        }
        if (!seven_take(cursor, id))
            return refuse(seven_substreams_truncated);
    }
    if (id == id_size) {
        // The last size of each folder is implied by its unpack size.
        for (std::uint64_t f = 0; f < folders; ++f) {
            const std::uint32_t streams = summary.folder_unpack_streams[f];
            if (streams >= 2 && !skip_numbers(cursor, streams - 1u))
                return refuse(seven_substream_sizes);
        }
        if (!seven_take(cursor, id))
            return refuse(seven_substreams_truncated);
    }
    if (id == id_end)
        return passed;
    if (id != id_crc)
        return refuse(seven_substreams_id);
    // A folder of one stream whose CRC UnPackInfo already gave lists none.
    // The running total is compared at every step, and each term is at most
    // 10,000, so the sum cannot wrap.
    std::uint64_t digests = 0;
    for (std::uint64_t f = 0; f < folders; ++f) {
        const std::uint32_t streams = summary.folder_unpack_streams[f];
        if (streams == 1 && summary.folder_crc_defined[f] == 1)
            continue;
        digests += streams;
        if (digests > max_seven_substream_digests)
            return refuse(seven_substream_digests);
    }
    if (const fault listed = read_digests(cursor, digests, nullptr); !listed)
        return listed;
    if (!seven_take(cursor, id))
        return refuse(seven_substreams_truncated);
    return id == id_end ? passed : refuse(seven_substreams_end);
}

} // namespace

int snum(seven_cursor& cursor, std::uint64_t& value)
{
    std::uint8_t first = 0;
    if (!seven_take(cursor, first))
        return 0;
    const int extra = std::countl_one(first); // 0 to 8
    std::uint64_t y = 0;
    for (int i = 0; i < extra; ++i) {
        std::uint8_t b = 0;
        if (!seven_take(cursor, b))
            return 0;
        y |= static_cast<std::uint64_t>(b) << (8 * i); // at most 56
    }
    // 0xFE and 0xFF keep no bits of the first byte; shifting them in would
    // shift by 56 or 64 for nothing, so they are left out.
    if (extra <= 6) {
        const std::uint64_t high = first & ((0x80u >> extra) - 1u);
        y += high << (8 * extra); // at most 48
    }
    value = y;
    return 1;
}

fault sstreams(seven_cursor& cursor, streams_summary& summary)
{
    std::memset(&summary, 0, sizeof summary);
    if (cursor.position >= cursor.size)
        return refuse(seven_streams_empty);
    bool seen_pack = false;
    bool seen_unpack = false;
    bool seen_substreams = false;
    for (;;) {
        std::uint8_t id = 0;
        // Backs up seven_streams.empty and .last_byte, which leave a byte here.
        if (!seven_take(cursor, id))
            return refuse(seven_streams_truncated);
        fault block = passed;
        switch (id) {
        case id_end:
            return seen_pack && seen_unpack ? passed : refuse(seven_streams_incomplete);
        case id_pack_info:
            if (seen_pack)
                return refuse(seven_pack_twice);
            block = read_pack_info(cursor, summary);
            seen_pack = true;
            break;
        case id_unpack_info:
            if (seen_unpack)
                return refuse(seven_unpack_twice);
            block = read_unpack_info(cursor, summary);
            seen_unpack = true;
            break;
        case id_substreams_info:
            // SubStreamsInfo is read against the folders; without them its
            // counts would mean nothing.
            if (!seen_unpack || seen_substreams)
                return refuse(seven_substreams_order);
            block = read_substreams_info(cursor, summary);
            seen_substreams = true;
            break;
        default:
            return refuse(seven_streams_id);
        }
        if (!block)
            return block;
        // A block's kEnd is never the last byte: the StreamsInfo's own kEnd
        // must still follow.
        if (cursor.position >= cursor.size)
            return refuse(seven_streams_last_byte);
    }
}
