// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "builders/seven_archive.h"

#include <stdexcept>

#include "common/seven_format.h"

namespace seven_archive {

namespace {

constexpr const std::uint8_t (&signature)[6] = seven_signature;

constexpr std::uint8_t id_end = seven_id::end;
constexpr std::uint8_t id_header = seven_id::header;
constexpr std::uint8_t id_dummy = seven_id::dummy;
constexpr std::uint8_t id_files_info = seven_id::files_info;
constexpr std::uint8_t id_pack_info = seven_id::pack_info;
constexpr std::uint8_t id_unpack_info = seven_id::unpack_info;
constexpr std::uint8_t id_substreams_info = seven_id::substreams_info;
constexpr std::uint8_t id_size = seven_id::size;
constexpr std::uint8_t id_crc = seven_id::crc;
constexpr std::uint8_t id_folder = seven_id::folder;
constexpr std::uint8_t id_coders_unpack_size = seven_id::coders_unpack_size;
constexpr std::uint8_t id_num_unpack_stream = seven_id::num_unpack_stream;
constexpr std::uint8_t id_empty_stream = seven_id::empty_stream;
constexpr std::uint8_t id_empty_file = seven_id::empty_file;
constexpr std::uint8_t id_name = seven_id::name;
constexpr std::uint8_t id_encoded_header = seven_id::encoded_header;

constexpr std::uint8_t copy_coder = 0x01;            // simple coder, 1-byte id, no properties
constexpr std::uint8_t copy_coder_with_props = 0x21; // the same with properties

// Sizes and the CRC are repeated for all streams or folders, so the folders of one shape are
// identical. With property_bytes at 0 the coder flag says there are none and no length is written;
// otherwise the properties are zero bytes.
byte_vector encoded_with_properties(const encoded_shape& shape, std::uint64_t property_bytes)
{
    byte_writer w;
    w.u8(id_encoded_header);

    w.u8(id_pack_info).raw(number(shape.pack_position)).raw(number(shape.pack_streams)).u8(id_size);
    for (std::uint64_t i = 0; i < shape.pack_streams; ++i)
        w.raw(number(shape.pack_size));
    w.u8(id_end);

    w.u8(id_unpack_info).u8(id_folder).raw(number(shape.folders)).u8(0);
    for (std::uint64_t i = 0; i < shape.folders; ++i) {
        w.u8(1); // one coder
        if (property_bytes == 0) {
            w.u8(copy_coder).u8(0x00);
        } else {
            w.u8(copy_coder_with_props).u8(0x00).raw(number(property_bytes));
            w.bytes.insert(w.bytes.end(), property_bytes, 0);
        }
    }
    w.u8(id_coders_unpack_size);
    for (std::uint64_t i = 0; i < shape.folders; ++i)
        w.raw(number(shape.unpack_size));
    if (shape.folder_crc) {
        // The 1 says that all folders have a CRC, so no bit vector precedes the values.
        w.u8(id_crc).u8(1);
        for (std::uint64_t i = 0; i < shape.folders; ++i)
            w.u32le(*shape.folder_crc);
    }
    w.u8(id_end);

    switch (shape.sub) {
    case substreams::absent:
        break;
    case substreams::empty:
        w.u8(id_substreams_info).u8(id_end);
        break;
    case substreams::one:
        w.u8(id_substreams_info).u8(id_num_unpack_stream);
        for (std::uint64_t i = 0; i < shape.folders; ++i)
            w.u8(1);
        w.u8(id_end);
        break;
    case substreams::two:
        w.u8(id_substreams_info).u8(id_num_unpack_stream);
        for (std::uint64_t i = 0; i < shape.folders; ++i)
            w.u8(2);
        // Only the first of the two sizes is written; a reader takes the second as the remainder,
        // so unpack_size 7 splits into 3 and 4.
        w.u8(id_size);
        for (std::uint64_t i = 0; i < shape.folders; ++i)
            w.raw(number(shape.unpack_size / 2));
        w.u8(id_end);
        break;
    }
    w.u8(id_end);
    if (shape.trailing_byte)
        w.u8(0);
    return w.bytes;
}

copy_archive filled(const copy_archive& a)
{
    copy_archive f = a;
    // Positions count from the end of the 32-byte start header, where lead sits, so 4 bytes of
    // lead put the stored data at 4. With no packed region the caller's position is kept.
    f.shape.pack_position = a.no_packed_region ? a.shape.pack_position : a.lead.size();
    if (f.shape.pack_size == 0)
        f.shape.pack_size = a.stored.size();
    if (f.shape.unpack_size == 0)
        f.shape.unpack_size = a.stored.size();
    if (a.fill_crc && !f.shape.folder_crc)
        f.shape.folder_crc = crc32_of(a.stored);
    return f;
}

} // namespace

byte_vector number(std::uint64_t value)
{
    // The first byte carries k leading 1-bits for k extra bytes, then as many
    // high bits of the value as fit below them.
    for (unsigned extra = 0; extra < 8; ++extra) {
        const unsigned first_bits = 7 - extra; // bits left in the first byte
        // With extra = 1 there are 6 + 8 = 14 bits, enough below 16384. So 300 becomes 81 2C:
        // marker 0x80 joined with the high part 1, then the low byte.
        if (extra < 7 && value < (std::uint64_t{1} << (8 * extra + first_bits))) {
            const std::uint8_t marker = static_cast<std::uint8_t>(0xFF00u >> extra);
            byte_vector out{static_cast<std::uint8_t>(marker | (value >> (8 * extra)))};
            for (unsigned i = 0; i < extra; ++i)
                out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
            return out;
        }
    }
    byte_vector out{0xFF};
    for (unsigned i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

byte_vector whole(const layout& l)
{
    byte_writer w;
    for (std::uint8_t b : signature)
        w.u8(b);
    w.u8(l.major).u8(l.minor).u32le(0);
    w.u64le(l.next_header_offset.value_or(l.packed.size()));
    w.u64le(l.next_header_size.value_or(l.next_header.size()));
    w.u32le(crc32_of(l.next_header));
    put_u32le(w.bytes, seven_at_start_header_crc,
              crc32_of(w.bytes.data() + seven_at_next_header_offset, seven_start_header_bytes));
    w.raw(l.packed).raw(l.next_header);
    return w.bytes;
}

byte_vector plain_header(const std::vector<std::string>& names, std::uint64_t exact_size)
{
    byte_writer files;
    files.u8(id_files_info).raw(number(names.size()));
    byte_writer name_data;
    // The leading 0 says the names are stored inline, and it counts in the property size: the name
    // "a" gives 00 61 00 00 00, 5 bytes. A name byte becomes one UTF-16 unit, so a multi-byte
    // UTF-8 character would turn into several.
    name_data.u8(0);
    for (const std::string& name : names) {
        for (char c : name)
            name_data.u16le(static_cast<std::uint8_t>(c));
        name_data.u16le(0);
    }
    files.u8(id_name).raw(number(name_data.size())).raw(name_data.bytes);

    byte_writer w;
    w.u8(id_header).raw(files.bytes);
    if (exact_size > 0) {
        // A kDummy file property <19> <size> <size bytes>, as 7-Zip pads its
        // headers: find the size whose NUMBER width makes the header come
        // out exactly exact_size bytes long.
        const std::uint64_t fixed = w.size() + 1 + 2; // kDummy, then FilesInfo's 00 and kEnd
        bool done = false;
        for (std::uint64_t width = 1; width <= 9 && !done; ++width) {
            if (exact_size < fixed + width)
                break;
            // The width of the length field depends on k, so a width is assumed and then checked.
            // With 50 bytes written and exact_size 200, width 1 gives k = 146, which needs two
            // bytes; width 2 gives 145 and fits. Some sizes have no solution: 182 would need 128
            // at width 1 or 127 at width 2.
            const std::uint64_t k = exact_size - fixed - width;
            if (number(k).size() == width) {
                w.u8(id_dummy).raw(number(k));
                w.bytes.insert(w.bytes.end(), k, 0x5A);
                done = true;
            }
        }
        if (!done)
            throw std::invalid_argument("plain_header: size not reachable");
    }
    w.u8(id_end).u8(id_end);
    if (exact_size > 0 && w.size() != exact_size)
        throw std::logic_error("plain_header: padding miscounted");
    return w.bytes;
}

byte_vector empty_files_header(const std::vector<std::string>& names)
{
    if (names.empty() || names.size() > 8)
        throw std::invalid_argument("empty_files_header: 1 to 8 names");
    // Bits run from the top, so three names give 0xE0. One byte holds 8 flags, hence the limit on
    // names. As all the files have empty streams, the same mask serves the empty-file vector.
    const std::uint8_t all = static_cast<std::uint8_t>(0xFF00u >> names.size());
    byte_writer name_data;
    name_data.u8(0);
    for (const std::string& name : names) {
        for (char c : name)
            name_data.u16le(static_cast<std::uint8_t>(c));
        name_data.u16le(0);
    }
    byte_writer w;
    w.u8(id_header).u8(id_files_info).raw(number(names.size()));
    w.u8(id_empty_stream).u8(1).u8(all);
    w.u8(id_empty_file).u8(1).u8(all);
    w.u8(id_name).raw(number(name_data.size())).raw(name_data.bytes);
    w.u8(id_end).u8(id_end);
    return w.bytes;
}

byte_vector encoded_header(const encoded_shape& shape)
{
    if (!shape.exact_size)
        return encoded_with_properties(shape, shape.coder_property_bytes);
    // Properties of k bytes add a flag change, NUMBER(k) and k bytes; try
    // every NUMBER width until the total matches.
    const std::uint64_t base = encoded_with_properties(shape, 0).size();
    for (std::uint64_t width = 1; width <= 9; ++width) {
        const std::uint64_t per_folder_fixed = width; // the flag byte changes value, not size
        const std::uint64_t extra = *shape.exact_size - base;
        if (*shape.exact_size < base + per_folder_fixed * shape.folders)
            break;
        if (extra % shape.folders != 0)
            continue;
        // The folders share one k, so the surplus must divide evenly. With one folder, base 40 and
        // exact_size 100, width 1 gives k = 59, and 40 + 1 + 59 = 100. k = 0 is refused because it
        // selects the form that writes no length.
        const std::uint64_t k = extra / shape.folders - per_folder_fixed;
        if (k > 0 && number(k).size() == width) {
            byte_vector out = encoded_with_properties(shape, k);
            if (out.size() == *shape.exact_size)
                return out;
        }
    }
    throw std::invalid_argument("encoded_header: size not reachable");
}

byte_vector encoded_header_of(const copy_archive& a)
{
    return encoded_header(filled(a).shape);
}

byte_vector whole(const copy_archive& a)
{
    layout l;
    // Without a packed region the next header directly follows the start header, while the shape
    // still declares its pack streams.
    if (!a.no_packed_region) {
        l.packed = a.lead;
        l.packed.insert(l.packed.end(), a.stored.begin(), a.stored.end());
    }
    l.next_header = encoded_header_of(a);
    return whole(l);
}

} // namespace seven_archive
