// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Builders of whole 7-Zip archives: the signature header with real CRCs, the
// packed region, and a next header that is either plain or encoded with the
// Copy coder (method id 00), so that libarchive really decodes it. Every
// field a test may want to break is a knob; the defaults describe a sound
// archive.

#include "builders/bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace seven_archive {

// Shortest 7-Zip NUMBER of value.
byte_vector number(std::uint64_t value);

// The 32-byte signature header, the packed region, then the next header.
// CRCs are computed over what is written unless overridden.
struct layout {
    byte_vector packed;                              // between offset 32 and the next header
    byte_vector next_header;
    std::optional<std::uint64_t> next_header_offset; // default: packed.size()
    std::optional<std::uint64_t> next_header_size;   // default: next_header.size()
    std::uint8_t major = 0;
    std::uint8_t minor = 4;
};
byte_vector whole(const layout& l);

// A plain header (kHeader ... kEnd) with FilesInfo and names only, one name
// per file (ASCII, stored as UTF-16LE). exact_size > 0 pads it with one
// kDummy file property, as 7-Zip pads, so that it is exactly that many bytes
// long.
byte_vector plain_header(const std::vector<std::string>& names, std::uint64_t exact_size = 0);

// A plain header that a real reader extracts: every file empty (kEmptyStream
// and kEmptyFile set for all, at most 8 files), no StreamsInfo.
byte_vector empty_files_header(const std::vector<std::string>& names);

enum class substreams {
    absent,      // no SubStreamsInfo
    empty,       // 08 00
    one,         // 08 0D 01 00
    two,         // 08 0D 02 09 <first size> 00: two unpack streams in the folder
};

// The encoded next header: kEncodedHeader, then a StreamsInfo of PackInfo,
// UnPackInfo (folders of one Copy coder each) and optionally SubStreamsInfo.
struct encoded_shape {
    std::uint64_t pack_position = 0;
    std::uint64_t pack_size = 0;
    std::uint64_t unpack_size = 0;
    std::optional<std::uint32_t> folder_crc;        // UnPackInfo kCRC, all defined
    substreams sub = substreams::absent;
    std::uint64_t folders = 1;                      // identical folders listed
    std::uint64_t pack_streams = 1;                 // pack streams listed, each pack_size
    std::uint64_t coder_property_bytes = 0;         // zero bytes as properties of the Copy coder
    std::optional<std::uint64_t> exact_size;        // pads the coder properties to reach this header size
    bool trailing_byte = false;                     // one 00 after the StreamsInfo's kEnd
};
byte_vector encoded_header(const encoded_shape& shape);

// A whole archive whose encoded header stores `stored` with the Copy coder
// after `lead` bytes of other packed data. Pack position, sizes and folder
// CRC are filled in from lead and stored unless set in shape (the builder
// only fills pack_size / unpack_size when they are 0 and folder_crc when
// fill_crc holds). With no_packed_region the archive has NextHeaderOffset 0
// and nothing between the signature header and the next header, while the
// encoded header still describes a pack stream of stored.size() bytes.
struct copy_archive {
    byte_vector stored;
    byte_vector lead;
    encoded_shape shape;
    bool fill_crc = true;
    bool no_packed_region = false;
};
byte_vector whole(const copy_archive& a);

// The encoded header that whole(a) writes, for comparing with what a decoder
// did with it.
byte_vector encoded_header_of(const copy_archive& a);

} // namespace seven_archive
