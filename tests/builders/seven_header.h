// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Builders of plain 7-Zip headers and StreamsInfo structures, field by field,
// including what no archiver writes: every count, flag, id and closing byte
// can be overridden. Default-constructed values describe a valid structure:
// one pack stream, one folder of one Copy coder, no SubStreamsInfo.

#include "builders/bytes.h"
#include "common/seven_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace seven {

// Property and section ids.
inline constexpr std::uint8_t id_end = seven_id::end;
inline constexpr std::uint8_t id_header = seven_id::header;
inline constexpr std::uint8_t id_archive_properties = seven_id::archive_properties;
inline constexpr std::uint8_t id_additional_streams_info = seven_id::additional_streams_info;
inline constexpr std::uint8_t id_main_streams_info = seven_id::main_streams_info;
inline constexpr std::uint8_t id_files_info = seven_id::files_info;
inline constexpr std::uint8_t id_pack_info = seven_id::pack_info;
inline constexpr std::uint8_t id_unpack_info = seven_id::unpack_info;
inline constexpr std::uint8_t id_substreams_info = seven_id::substreams_info;
inline constexpr std::uint8_t id_size = seven_id::size;
inline constexpr std::uint8_t id_crc = seven_id::crc;
inline constexpr std::uint8_t id_folder = seven_id::folder;
inline constexpr std::uint8_t id_coders_unpack_size = seven_id::coders_unpack_size;
inline constexpr std::uint8_t id_num_unpack_stream = seven_id::num_unpack_stream;
inline constexpr std::uint8_t id_empty_stream = seven_id::empty_stream;
inline constexpr std::uint8_t id_empty_file = seven_id::empty_file;
inline constexpr std::uint8_t id_name = seven_id::name;
inline constexpr std::uint8_t id_mtime = seven_id::mtime;
inline constexpr std::uint8_t id_attributes = seven_id::attributes;
inline constexpr std::uint8_t id_encoded_header = seven_id::encoded_header;
inline constexpr std::uint8_t id_dummy = seven_id::dummy;

// NUMBER in its shortest form.
byte_vector number(std::uint64_t value);
// NUMBER with exactly `extra` bytes after the first (0 to 8), non-minimal
// forms included. The value must fit that width.
byte_vector number(std::uint64_t value, unsigned extra);

// A kCRC block body over n items: the all-defined byte, the bit vector when
// that byte is 0, then one CRC per defined item.
struct digests {
    std::vector<bool> defined{};                 // one per item
    std::optional<std::uint8_t> all_defined{};   // default: 1 when every item is defined and n > 0, else 0
    std::optional<byte_vector> vector_bytes{};   // replaces the bit vector packed from `defined`
    std::optional<std::size_t> value_count{};    // CRC values written; default: the defined count
    std::uint32_t value = 0x12345678;          // every CRC value written
};
digests all_defined(std::size_t n);
digests none_defined(std::size_t n);

struct coder {
    byte_vector id{0x00};                       // Copy
    bool complex = false;
    std::uint64_t in_streams = 1;               // written only when complex
    std::uint64_t out_streams = 1;
    std::optional<byte_vector> properties{};      // present when set
    std::optional<std::uint64_t> properties_length{}; // declared length; default: properties->size()
    std::optional<std::uint8_t> flags{};          // replaces the computed flag byte
};

struct bind_pair {
    std::uint64_t in_index = 0;
    std::uint64_t out_index = 0;
};

struct folder {
    std::vector<coder> coders{coder{}};
    std::optional<std::uint64_t> coder_count{};    // default: coders.size()
    std::vector<bind_pair> bind_pairs{};           // written as given
    std::vector<std::uint64_t> packed_indexes{};   // written as given
    std::optional<std::vector<std::uint64_t>> unpack_sizes{}; // default: unpack_size per output stream
    std::uint64_t unpack_size = 0;
    // Output streams the default unpack-size list covers: the coders' outputs.
    [[nodiscard]] std::uint64_t out_streams() const;
};

struct pack_info {
    std::uint64_t pack_position = 0;
    std::vector<std::uint64_t> sizes{0};
    std::optional<std::uint64_t> count{};          // default: sizes.size()
    std::uint8_t size_id = id_size;
    std::optional<digests> crcs{};
    std::optional<std::uint8_t> end = id_end;   // nullopt leaves the block open
};

struct unpack_info {
    std::vector<folder> folders{folder{}};
    std::uint8_t folder_id = id_folder;
    std::optional<std::uint64_t> count{};          // default: folders.size()
    std::uint8_t external = 0;
    std::uint8_t sizes_id = id_coders_unpack_size;
    std::optional<digests> crcs{};
    std::optional<std::uint8_t> end = id_end;
};

struct substreams_info {
    std::optional<std::vector<std::uint64_t>> num_unpack_streams{}; // kNumUnPackStream, one per folder
    std::optional<std::vector<std::uint64_t>> sizes{};  // kSize, written flat
    std::optional<digests> crcs{};
    std::optional<std::uint8_t> end = id_end;
};

enum class block { pack, unpack, substreams };

// A StreamsInfo, without the id that introduces it. Blocks are written in
// `order`, each that is present; a block named twice is written twice.
struct streams {
    std::optional<pack_info> pack = pack_info{};
    std::optional<unpack_info> unpack = unpack_info{};
    std::optional<substreams_info> substreams{};
    std::vector<block> order{block::pack, block::unpack, block::substreams};
    std::optional<std::uint8_t> end = id_end;
};

byte_vector write(const digests& d);
byte_vector write(const folder& f);
byte_vector write(const pack_info& p);
byte_vector write(const unpack_info& u);
byte_vector write(const substreams_info& s);
byte_vector write(const streams& s);

// One pack stream of pack_size bytes at pack_position, one folder of one Copy
// coder unpacking to pack_size bytes; with_substreams adds a SubStreamsInfo
// declaring one unpack stream, with its CRC when crc is set.
streams copy_streams(std::uint64_t pack_size, bool with_substreams = false, std::uint64_t pack_position = 0,
                     std::optional<std::uint32_t> crc = std::nullopt);
// kEncodedHeader followed by the StreamsInfo.
byte_vector encoded_header(const streams& s);

// A (type, size, data) record of FilesInfo or archive properties.
struct property {
    std::uint8_t type = id_dummy;
    byte_vector data{};
    std::optional<std::uint64_t> size{}; // declared size; default: data.size()
};
// kName from UTF-8 names, each converted to UTF-16LE and terminated.
property names(const std::vector<std::string>& utf8_names, std::uint8_t external = 0);
// kName from raw UTF-16 units, written as given (no terminators added).
property name_units(const std::vector<std::uint16_t>& units, std::uint8_t external = 0);

struct files_info {
    std::optional<std::uint64_t> count{};          // default: 1
    std::vector<property> properties{names({"a"})};
    std::optional<std::uint8_t> end = 0;         // the closing type byte
};

struct section {
    std::uint8_t id = id_end;
    byte_vector body{};
};
section files_section(const files_info& f);
section streams_section(const streams& s, std::uint8_t id = id_main_streams_info);
section archive_properties_section(const std::vector<property>& properties, std::optional<std::uint8_t> end = 0);

// kHeader, the sections in order, then kEnd.
struct header {
    std::uint8_t first = id_header;
    std::vector<section> sections{files_section(files_info{})};
    std::optional<std::uint8_t> end = id_end;
};
byte_vector write(const header& h);
byte_vector write(const property& p);

// A header holding only FilesInfo with these names, count = names.size().
byte_vector names_header(const std::vector<std::string>& utf8_names);

} // namespace seven
