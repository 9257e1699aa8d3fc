// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "builders/seven_header.h"

#include <stdexcept>

namespace seven {

namespace {

// Turns in-memory descriptions of 7-Zip header structures into bytes, from the inside out: a
// header joins sections, and their bodies come from the writers of streams, files and property
// records, which in turn call those for folders and digests. A count, size, id or closing byte set
// by the caller replaces the one derived from the data, and the writers do not compare the two. No
// state is shared: each writer returns a new buffer, which the enclosing one appends.
// Variable-length integers go through number(), which throws when a value does not fit the
// requested width.
void append(byte_vector& out, const byte_vector& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

void append_number(byte_vector& out, std::uint64_t value)
{
    append(out, number(value));
}

// Bits of value a NUMBER with `extra` bytes after the first can carry.
unsigned width_bits(unsigned extra)
{
    // The first byte spends its leading one-bits and a zero on the length, leaving 7 - extra bits
    // for the top of the value: 7 bits in all for extra 0, 14 for 1, 49 for 6. From 7 on it
    // carries no value bits, and the separate case also keeps the unsigned 7 - extra from wrapping
    // at 8.
    return extra >= 7 ? 8 * extra : 8 * extra + (7 - extra);
}

// Test-side UTF-8 decoder: the names come from the tests themselves and are
// trusted to be well formed.
std::vector<std::uint16_t> utf16_of(std::string_view utf8)
{
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp = 0;
        std::size_t n = 0;
        if (b < 0x80) {
            cp = b;
            n = 1;
        } else if (b < 0xE0) {
            cp = b & 0x1Fu;
            n = 2;
        } else if (b < 0xF0) {
            cp = b & 0x0Fu;
            n = 3;
        } else {
            cp = b & 0x07u;
            n = 4;
        }
        // Checked before the continuation bytes are read, so the loop below cannot index past the
        // end of the view.
        if (i + n > utf8.size())
            throw std::invalid_argument("truncated UTF-8 in a test name");
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        i += n;
        // Code points above the BMP become a surrogate pair: U+1F600 leaves 0xF600, whose top ten
        // bits give D83D and low ten bits DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    return units;
}

} // namespace

byte_vector number(std::uint64_t value)
{
    for (unsigned extra = 0; extra < 8; ++extra) {
        // The first width that holds the value wins: 127 takes one byte, 128 needs a second and
        // becomes 80 80.
        if (width_bits(extra) >= 64 || value >> width_bits(extra) == 0)
            return number(value, extra);
    }
    // Values of 2^56 and above end here, with FF followed by all eight bytes.
    return number(value, 8);
}

byte_vector number(std::uint64_t value, unsigned extra)
{
    // The width test comes before the shift because shifting a 64-bit value by 64 is undefined;
    // with eight extra bytes every value fits.
    if (extra > 8 || (width_bits(extra) < 64 && value >> width_bits(extra) != 0))
        throw std::invalid_argument("value does not fit that NUMBER width");
    // One leading one-bit per extra byte: extra 2 gives C0, extra 8 gives FF.
    const auto prefix = static_cast<std::uint8_t>(extra == 0 ? 0 : 0xFFu << (8 - extra));
    std::uint8_t first = prefix;
    // The high bits share the first byte with the prefix, and the rest follow low byte first:
    // 0x1234 with one extra byte is 92 34. Widths 7 and 8 have no room there, and at 8 this shift
    // would be undefined.
    if (extra <= 6)
        first = static_cast<std::uint8_t>(prefix | (value >> (8 * extra)));
    byte_vector out{first};
    for (unsigned i = 0; i < extra; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

digests all_defined(std::size_t n)
{
    return digests{.defined = std::vector<bool>(n, true)};
}

digests none_defined(std::size_t n)
{
    return digests{.defined = std::vector<bool>(n, false)};
}

byte_vector write(const digests& d)
{
    std::size_t defined_count = 0;
    for (bool b : d.defined)
        defined_count += b ? 1 : 0;
    // An empty list does not count as all defined, so zero items give a single 0 byte and no
    // vector.
    const bool every = !d.defined.empty() && defined_count == d.defined.size();
    const std::uint8_t all = d.all_defined.value_or(every ? 1 : 0);
    byte_vector out{all};
    if (all == 0) {
        if (d.vector_bytes) {
            append(out, *d.vector_bytes);
        } else {
            for (std::size_t k = 0; k < d.defined.size(); ++k) {
                if (k % 8 == 0)
                    out.push_back(0);
                // Bits fill from the top: items 0 and 2 defined out of three give A0.
                if (d.defined[k])
                    out.back() = static_cast<std::uint8_t>(out.back() | (0x80u >> (k % 8)));
            }
        }
    } else {
        // A nonzero first byte leaves no vector to say which items are missing, so a CRC is
        // written for each item, even when the byte was forced and some flags are false.
        defined_count = d.defined.size();
    }
    byte_writer w;
    const std::size_t values = d.value_count.value_or(defined_count);
    for (std::size_t i = 0; i < values; ++i)
        w.u32le(d.value);
    append(out, w.bytes);
    return out;
}

std::uint64_t folder::out_streams() const
{
    std::uint64_t total = 0;
    // A simple coder counts as one output whatever its out_streams says, since that field is not
    // written for it.
    for (const coder& c : coders)
        total += c.complex ? c.out_streams : 1;
    return total;
}

byte_vector write(const folder& f)
{
    byte_vector out = number(f.coder_count.value_or(f.coders.size()));
    for (const coder& c : f.coders) {
        // The low four bits hold the id length, 0x10 announces stream counts and 0x20 properties:
        // a Copy coder with properties gets 21.
        std::uint8_t flags = static_cast<std::uint8_t>(c.id.size() & 0x0F);
        if (c.complex)
            flags |= 0x10;
        if (c.properties)
            flags |= 0x20;
        // An override changes this byte alone; the fields after it still follow complex and
        // properties.
        out.push_back(c.flags.value_or(flags));
        append(out, c.id);
        if (c.complex) {
            append_number(out, c.in_streams);
            append_number(out, c.out_streams);
        }
        if (c.properties) {
            append_number(out, c.properties_length.value_or(c.properties->size()));
            append(out, *c.properties);
        }
    }
    // No count precedes the pairs or the indexes; a reader has to work it out from the coders'
    // stream totals.
    for (const bind_pair& b : f.bind_pairs) {
        append_number(out, b.in_index);
        append_number(out, b.out_index);
    }
    for (std::uint64_t index : f.packed_indexes)
        append_number(out, index);
    return out;
}

byte_vector write(const pack_info& p)
{
    byte_vector out = number(p.pack_position);
    append_number(out, p.count.value_or(p.sizes.size()));
    out.push_back(p.size_id);
    for (std::uint64_t size : p.sizes)
        append_number(out, size);
    if (p.crcs) {
        out.push_back(id_crc);
        append(out, write(*p.crcs));
    }
    if (p.end)
        out.push_back(*p.end);
    return out;
}

byte_vector write(const unpack_info& u)
{
    byte_vector out{u.folder_id};
    append_number(out, u.count.value_or(u.folders.size()));
    out.push_back(u.external);
    for (const folder& f : u.folders)
        append(out, write(f));
    out.push_back(u.sizes_id);
    // The sizes need a second pass over the folders because they stand together after the last
    // folder description, not beside each coder.
    for (const folder& f : u.folders) {
        if (f.unpack_sizes) {
            for (std::uint64_t size : *f.unpack_sizes)
                append_number(out, size);
        } else {
            for (std::uint64_t i = 0; i < f.out_streams(); ++i)
                append_number(out, f.unpack_size);
        }
    }
    if (u.crcs) {
        out.push_back(id_crc);
        append(out, write(*u.crcs));
    }
    if (u.end)
        out.push_back(*u.end);
    return out;
}

byte_vector write(const substreams_info& s)
{
    byte_vector out;
    if (s.num_unpack_streams) {
        out.push_back(id_num_unpack_stream);
        for (std::uint64_t n : *s.num_unpack_streams)
            append_number(out, n);
    }
    // The format leaves out the last size of each folder, as it follows from the folder's total,
    // so a valid list here must leave it out too.
    if (s.sizes) {
        out.push_back(id_size);
        for (std::uint64_t size : *s.sizes)
            append_number(out, size);
    }
    if (s.crcs) {
        out.push_back(id_crc);
        append(out, write(*s.crcs));
    }
    if (s.end)
        out.push_back(*s.end);
    return out;
}

byte_vector write(const streams& s)
{
    byte_vector out;
    for (block b : s.order) {
        // A block that is named in order but not set is skipped along with its id.
        if (b == block::pack && s.pack) {
            out.push_back(id_pack_info);
            append(out, write(*s.pack));
        } else if (b == block::unpack && s.unpack) {
            out.push_back(id_unpack_info);
            append(out, write(*s.unpack));
        } else if (b == block::substreams && s.substreams) {
            out.push_back(id_substreams_info);
            append(out, write(*s.substreams));
        }
    }
    if (s.end)
        out.push_back(*s.end);
    return out;
}

streams copy_streams(std::uint64_t pack_size, bool with_substreams, std::uint64_t pack_position,
                     std::optional<std::uint32_t> crc)
{
    streams s;
    // A default streams already holds a pack block and an unpack block with one folder, so these
    // accesses need no check.
    s.pack->pack_position = pack_position;
    s.pack->sizes = {pack_size};
    // Copy changes nothing, so the packed and unpacked sizes are equal.
    s.unpack->folders.front().unpack_size = pack_size;
    if (with_substreams) {
        substreams_info sub;
        sub.num_unpack_streams = std::vector<std::uint64_t>{1};
        // The CRC has its place in the SubStreamsInfo, so crc has no effect without
        // with_substreams.
        if (crc)
            sub.crcs = digests{.defined = {true}, .value = *crc};
        s.substreams = sub;
    }
    return s;
}

byte_vector encoded_header(const streams& s)
{
    byte_vector out{id_encoded_header};
    append(out, write(s));
    return out;
}

property names(const std::vector<std::string>& utf8_names, std::uint8_t external)
{
    std::vector<std::uint16_t> units;
    for (const std::string& name : utf8_names) {
        const std::vector<std::uint16_t> u = utf16_of(name);
        units.insert(units.end(), u.begin(), u.end());
        // The zero unit ends each name, so an empty name still takes two bytes.
        units.push_back(0);
    }
    return name_units(units, external);
}

property name_units(const std::vector<std::uint16_t>& units, std::uint8_t external)
{
    byte_writer w;
    // The external byte is part of the data and counts in the declared size: the single name "a"
    // gives 00 61 00 00 00, five bytes.
    w.u8(external);
    for (std::uint16_t unit : units)
        w.u16le(unit);
    return property{.type = id_name, .data = w.bytes, .size = std::nullopt};
}

byte_vector write(const property& p)
{
    byte_vector out{p.type};
    append_number(out, p.size.value_or(p.data.size()));
    append(out, p.data);
    return out;
}

section files_section(const files_info& f)
{
    // The file count is not taken from the properties; unset it is 1, however many names they
    // hold.
    section s{.id = id_files_info, .body = number(f.count.value_or(1))};
    for (const property& p : f.properties)
        append(s.body, write(p));
    if (f.end)
        s.body.push_back(*f.end);
    return s;
}

section streams_section(const streams& st, std::uint8_t id)
{
    return section{.id = id, .body = write(st)};
}

section archive_properties_section(const std::vector<property>& properties, std::optional<std::uint8_t> end)
{
    section s{.id = id_archive_properties, .body = {}};
    for (const property& p : properties)
        append(s.body, write(p));
    if (end)
        s.body.push_back(*end);
    return s;
}

byte_vector write(const header& h)
{
    byte_vector out{h.first};
    for (const section& s : h.sections) {
        out.push_back(s.id);
        append(out, s.body);
    }
    if (h.end)
        out.push_back(*h.end);
    return out;
}

byte_vector names_header(const std::vector<std::string>& utf8_names)
{
    // The count is set explicitly so that an empty list declares 0 files and not the default 1.
    // For "a" the whole header is 01 05 01 11 05 00 61 00 00 00 00 00.
    files_info f{.count = utf8_names.size(), .properties = {names(utf8_names)}, .end = 0};
    return write(header{.first = id_header, .sections = {files_section(f)}, .end = id_end});
}

} // namespace seven
