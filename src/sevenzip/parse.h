#pragma once

// Internal interfaces of the 7-Zip name audit, shared by its sources and tests.

#include <cstddef>
#include <cstdint>

inline constexpr std::uint64_t max_seven_header_bytes = 4'194'304; // inclusive: next, synthetic and decoded header
inline constexpr std::uint64_t max_seven_items = 10'000;           // inclusive: files, folders, pack streams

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
    std::uint32_t folder_out_streams[max_seven_items];
    std::uint32_t folder_unpack_streams[max_seven_items];
    std::uint8_t folder_crc_defined[max_seven_items];
};

// Reads one 7-Zip NUMBER; value is written only on success.
[[nodiscard]] int snum(seven_cursor& cursor, std::uint64_t& value);

// Validates one StreamsInfo starting just after the id that introduced it.
// On success the cursor stands just past its closing kEnd.
[[nodiscard]] bool sstreams(seven_cursor& cursor, streams_summary& summary);

// Audits one plain header (kHeader ... kEnd, the final byte). On true,
// file_count holds the declared number of file records.
[[nodiscard]] bool smetadata(const std::uint8_t* header, std::uint64_t size, std::uint64_t& file_count);

// Decodes an encoded next header (n bytes, first byte kEncodedHeader) by
// extracting a synthetic one-entry archive with libarchive. On true, decoded
// is a malloc'ed buffer of decoded_size bytes owned by the caller.
[[nodiscard]] bool decode_seven_metadata(int fd, const std::uint8_t* encoded, std::uint64_t n,
                                         std::uint64_t next_header_offset,
                                         std::uint8_t*& decoded, std::uint64_t& decoded_size);
