// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Internal steps of the encoded-header decoding, exposed so that tests can
// inspect the synthetic one-entry archive byte for byte. Only
// decode_seven_metadata (parse.h) strings them together.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/signatures.h"
#include "sevenzip/parse.h"

// The packed region is served to libarchive through one buffer of this size,
// so memory does not grow with the archive's packed bytes.
inline constexpr std::size_t seven_transfer_bytes = 65'536;
using seven_transfer_buffer = std::uint8_t[seven_transfer_bytes];
inline constexpr std::uint8_t seven_encoded_header_id = seven_id::encoded_header;

// The packed region copied into the synthetic archive ends at
// 32 + NextHeaderOffset, inside the snapshot; inclusive bound.
inline constexpr std::uint64_t max_seven_packed_end = max_snapshot_bytes;

// The constant FilesInfo block and header end of the synthetic header: one
// file named "metadata" that owns the folder's single unpack stream.
inline constexpr std::uint8_t seven_synthetic_file_info[25] = {
    0x05,                                                 // kFilesInfo
    0x01,                                                 // one file
    0x11,                                                 // kName
    0x13,                                                 // property size 19
    0x00,                                                 // names stored inline
    0x6D, 0x00, 0x65, 0x00, 0x74, 0x00, 0x61, 0x00,       // "meta"
    0x64, 0x00, 0x61, 0x00, 0x74, 0x00, 0x61, 0x00,       // "data"
    0x00, 0x00,                                           // name terminator
    0x00,                                                 // kEnd of FilesInfo
    0x00,                                                 // kEnd of the header
};

// kHeader, kMainStreamsInfo, the StreamsInfo's own kEnd and the FilesInfo
// block: what the synthetic header adds around the copied StreamsInfo body.
inline constexpr std::uint64_t seven_synthetic_overhead = 1 + sizeof seven_synthetic_file_info;
static_assert(seven_synthetic_overhead == 26);

// The largest synthetic archive: the packed region plus the largest
// synthetic header. Positions inside it never pass this bound.
inline constexpr std::uint64_t max_seven_synthetic_archive = max_seven_packed_end + max_seven_header_bytes;
static_assert(max_seven_synthetic_archive == 272'629'760);

struct malloc_free {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using malloc_bytes = std::unique_ptr<std::uint8_t, malloc_free>;

// What the synthetic archive is made of besides the snapshot: the synthetic
// header and the rewritten signature header that points at it.
struct synthetic_parts {
    std::uint8_t signature_header[seven_signature_header_bytes] = {};
    malloc_bytes header;
    std::uint64_t header_size = 0;
    std::uint64_t next_header_offset = 0;
};

// Proves the encoded header (n bytes, first byte kEncodedHeader) describes
// exactly one folder, one pack stream and one unpack stream with nothing
// after its StreamsInfo, builds the synthetic header within the header bound,
// and rewrites signature_header (the snapshot's 32 bytes, as read once by the
// audit) to point at it. parts is written only on success.
[[nodiscard]] fault prepare_synthetic(const std::uint8_t* signature_header, const std::uint8_t* encoded,
                                      std::uint64_t n, synthetic_parts& parts);

// Length of the synthetic archive: 32 + NextHeaderOffset + the synthetic header.
[[nodiscard]] std::uint64_t synthetic_archive_size(const synthetic_parts& parts);

// The synthetic archive, which is never written anywhere: the rewritten
// signature header and the synthetic header from memory, and between them
// the snapshot's bytes from offset 32 up to 32 + NextHeaderOffset, read from
// fd at the same offsets. Yields in data up to seven_transfer_bytes bytes
// starting at offset, never crossing from one region into the next; the
// snapshot's bytes are read into transfer. 0 at or past the end, and when the
// snapshot cannot be read.
[[nodiscard]] std::size_t read_synthetic_at(int fd, const synthetic_parts& parts, std::uint64_t offset,
                                            seven_transfer_buffer& transfer, const std::uint8_t*& data);

struct archive;

// The last step of the decoding, on a reader already opened on a synthetic
// archive: exactly one unencrypted regular entry of 1 to max_seven_header_bytes
// bytes whose data matches its size, then a clean end. content is written
// only on success.
[[nodiscard]] fault read_single_entry(archive* reader, malloc_bytes& content, std::uint64_t& content_size);
