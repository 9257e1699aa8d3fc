// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal interfaces of the 7-Zip name audit, shared by its sources and tests.

#include <cstddef>
#include <cstdint>

#include "common/fault.h"
#include "common/limits.h"
#include "common/seven_format.h"

// max_seven_header_bytes (next, synthetic and decoded header): common/limits.h.
inline constexpr std::uint64_t max_seven_items = max_entries;      // inclusive: files, folders, pack streams

// Limits of one StreamsInfo, beside max_seven_items (pack streams, folders).
inline constexpr std::uint64_t max_seven_coders_per_folder = 32;             // inclusive
inline constexpr std::uint64_t max_seven_coder_streams = 64;                 // inclusive: inputs, outputs of one coder
inline constexpr std::uint64_t max_seven_coder_properties = max_seven_header_bytes; // inclusive, bytes: no more than the header holding them
inline constexpr std::uint64_t max_seven_folder_out_streams = 1'024;         // inclusive, all coders of a folder
inline constexpr std::uint64_t max_seven_folder_unpack_streams = max_seven_items; // inclusive, kNumUnPackStream value: a file each
inline constexpr std::uint64_t max_seven_substream_digests = max_seven_items;     // inclusive, SubStreamsInfo kCRC total
static_assert(max_seven_folder_out_streams <= max_seven_coders_per_folder * max_seven_coder_streams,
              "the folder bound must be reachable and is checked on a sum that cannot wrap");
static_assert(max_seven_folder_unpack_streams <= 0xFFFF'FFFFu, "stored in 32 bits");
static_assert(max_seven_substream_digests <= max_seven_items, "digest lists share one bound");

// A read cursor over a header held in memory; 0 <= position <= size after
// every successful step. Not owning.
struct seven_cursor {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
};

// What sstreams records about one StreamsInfo. Only folder indexes below
// folder_count carry meaning.
struct streams_summary {
    std::uint64_t folder_count;
    std::uint64_t pack_stream_count;
    std::uint8_t has_substreams;
    std::uint64_t decoder_bytes; // the most memory one folder's coders declare
    // Some folder declares an unpack size of 0 for one of its out streams:
    // libarchive's one reader then reads the next folder otherwise than a
    // reader that starts there (a fuzzer's finding), so such an archive's
    // folders are never decoded apart.
    std::uint8_t empty_unpack_size;
    std::uint32_t folder_out_streams[max_seven_items];
    std::uint32_t folder_unpack_streams[max_seven_items];
    std::uint8_t folder_crc_defined[max_seven_items];
};

// The two cursor steps every 7-Zip parser uses. Taking fails unless a byte
// remains; skipping fails unless n bytes remain, compared as
// n <= size - position so an archive-supplied n can never wrap the position.
[[nodiscard]] inline bool seven_take(seven_cursor& cursor, std::uint8_t& byte)
{
    if (cursor.position >= cursor.size)
        return false;
    byte = cursor.data[cursor.position];
    ++cursor.position;
    return true;
}

[[nodiscard]] inline bool seven_skip(seven_cursor& cursor, std::uint64_t n)
{
    if (cursor.position > cursor.size || n > cursor.size - cursor.position)
        return false;
    cursor.position += n;
    return true;
}

// Reads one 7-Zip NUMBER; value is written only on success.
[[nodiscard]] int snum(seven_cursor& cursor, std::uint64_t& value);

// Validates one StreamsInfo starting just after the id that introduced it.
// On success the cursor stands just past its closing kEnd.
[[nodiscard]] fault sstreams(seven_cursor& cursor, streams_summary& summary);

// Audits one plain header (kHeader ... kEnd, the final byte). When it passes,
// file_count holds the declared number of file records.
[[nodiscard]] fault smetadata(const std::uint8_t* header, std::uint64_t size, std::uint64_t& file_count);

// What an audited header says about its file records, as offsets into the
// header bytes; an offset of 0 means the property is absent (byte 0 is
// always kHeader).
struct seven_files {
    std::uint64_t count = 0;        // file records, 1 to max_seven_items
    std::uint64_t names = 0;        // the first UTF-16LE unit of the first name
    std::uint64_t names_bytes = 0;  // bytes of all names with their terminators
    std::uint64_t empty_stream = 0; // the kEmptyStream vector, one bit per record
    std::uint64_t empty_file = 0;   // the kEmptyFile vector, one bit per empty-stream record
    std::uint64_t attributes = 0;   // the first of count 4-byte attribute words
};

// The audit smetadata runs, with what it found: on true, files describes the
// header's records, every property having been read as libarchive 3.6.2
// reads it.
[[nodiscard]] fault seven_audit(const std::uint8_t* header, std::uint64_t size, seven_files& files);

// A record's kind as libarchive 3.6.2 derives it: directory when the vectors
// make it one; mode is the high half of its attribute word (0 when there is
// none), whose type bits libarchive keeps on a record that is not a
// directory, an empty mode giving a regular file; windows is the low half
// (FILE_ATTRIBUTE_* bits), which libarchive does not read.
struct seven_record {
    bool directory = false;
    std::uint32_t mode = 0;
    std::uint32_t windows = 0;
};
// Record `index` of an audited header; the records are taken in order, and
// empty_before (0 for the first) counts the empty-stream records passed.
[[nodiscard]] seven_record seven_record_at(const std::uint8_t* header, const seven_files& files,
                                           std::uint64_t index, std::uint64_t& empty_before);

// Decodes an encoded next header (n bytes, first byte kEncodedHeader) by
// having libarchive extract a synthetic one-entry archive that exists only
// as callbacks over the snapshot fd and memory. signature_header is the
// 32-byte signature header the encoded header was read through. When it passes,
// decoded is a malloc'ed buffer of decoded_size bytes owned by the caller.
[[nodiscard]] fault decode_seven_metadata(int fd, const std::uint8_t* signature_header, const std::uint8_t* encoded,
                                         std::uint64_t n, std::uint8_t*& decoded, std::uint64_t& decoded_size);
