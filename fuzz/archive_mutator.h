// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Mutations that know the records of the three formats, for the custom
// mutator of the targets that read whole archives (sound_checksums_mutator.h).
// Each parses as much of the archive as it can, changes one thing a byte
// mutation would rarely get right, and writes the archive out again with its
// lengths consistent where the change is not itself a length:
//
// RAR4   a field of a block (type, flags, header size, packed and unpacked
//        sizes with or without the data area following, host, version,
//        method, attributes, the name's length), a name (a byte changed,
//        inserted or removed, the length and header size following), or the
//        block layout (a block removed, duplicated, moved or swapped);
// RAR5   a header's type, flags, declared extra or data size, a file or
//        service header's flags, unpacked size, attributes, compression
//        information, host and name, the records of its extra area (one
//        removed, duplicated, swapped, retyped, resized or added), or the
//        header layout; every vint is written again in its shortest form and
//        the header size follows;
// 7-Zip  in the plain header, or in the plain header a Copy-coded encoded
//        header holds: a NUMBER (counts, sizes, positions, indexes), a
//        property id, a coder's id or flags, a FilesInfo record (removed,
//        duplicated, swapped, added), a name's UTF-16 unit, a bit of a
//        record's data; the next header's size and offset, and an encoded
//        header's pack and unpack sizes, follow.
//
// None of this writes checksums: repair() in sound_checksums_mutator.h does
// that afterwards. Nothing here depends on libFuzzer, so the tests use it too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "common/signatures.h"
#include "true_checksums.h"

namespace archive_mutator {

using bytes = std::vector<std::uint8_t>;

class chooser {
public:
    explicit chooser(unsigned seed) : engine_(seed) {}
    // A number below n (0 when n is 0).
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(engine_() % n); }
    bool one_in(std::size_t n) { return below(n) == 0; }
    // A value a size or count field is worth holding, near `old` or not.
    std::uint64_t size_like(std::uint64_t old, std::uint64_t room)
    {
        switch (below(10)) {
        case 0: return 0;
        case 1: return old + 1;
        case 2: return old - 1;
        case 3: return old * 2;
        case 4: return old / 2;
        case 5: return room;
        case 6: return room + 1;
        case 7: return std::uint64_t{1} << below(64);
        case 8: return (std::uint64_t{1} << below(64)) - 1;
        default: return below(256);
        }
    }

private:
    std::minstd_rand engine_;
};

using true_checksums::le;
using true_checksums::put_le;

inline void splice(bytes& a, std::size_t at, std::size_t remove, const bytes& insert)
{
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(at), a.begin() + static_cast<std::ptrdiff_t>(at + remove));
    a.insert(a.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
}

// Bytes worth putting into a name: separators, dots, NUL, the first bytes of
// multi-byte UTF-8 and of nothing valid, a drive colon.
inline std::uint8_t name_byte(chooser& c)
{
    static constexpr std::uint8_t choices[] = {'/', '\\', '.', 0, 0xFF, 0xC3, 0x80, ':', 'a', 'A', ' ', 0xE2, 0xED};
    return choices[c.below(sizeof choices)];
}

// One change to a name: a byte replaced, inserted or removed, or the name
// made a dot-dot, emptied or doubled.
inline void mutate_name(bytes& name, chooser& c)
{
    switch (c.below(6)) {
    case 0:
        if (!name.empty()) {
            name[c.below(name.size())] = name_byte(c);
            return;
        }
        [[fallthrough]];
    case 1: name.insert(name.begin() + static_cast<std::ptrdiff_t>(c.below(name.size() + 1)), name_byte(c)); return;
    case 2:
        if (!name.empty())
            name.erase(name.begin() + static_cast<std::ptrdiff_t>(c.below(name.size())));
        return;
    case 3: name.insert(name.begin(), {'.', '.', '/'}); return;
    case 4: name.clear(); return;
    default: {
        const bytes copy = name;
        name.push_back(c.one_in(2) ? '/' : 'x');
        name.insert(name.end(), copy.begin(), copy.end());
    }
    }
}

// A layout change of a list of records: one removed, duplicated, moved or two
// swapped. False when the list is too short for the change chosen.
template <class T> bool mutate_layout(std::vector<T>& list, chooser& c)
{
    if (list.empty())
        return false;
    const std::size_t i = c.below(list.size());
    const std::size_t j = c.below(list.size());
    switch (c.below(4)) {
    case 0: list.erase(list.begin() + static_cast<std::ptrdiff_t>(i)); return true;
    case 1: list.insert(list.begin() + static_cast<std::ptrdiff_t>(j), list[i]); return true;
    case 2: {
        T moved = list[i];
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(c.below(list.size() + 1)), moved);
        return true;
    }
    default:
        if (i == j)
            return false;
        std::swap(list[i], list[j]);
        return true;
    }
}

// ----------------------------------------------------------------- RAR4

namespace rar4 {

constexpr std::uint8_t file_head = 0x74;
constexpr unsigned large = 0x0100;
constexpr unsigned long_block = 0x8000;

struct block {
    bytes head; // the whole header, CRC included
    bytes data; // its data area
};

// The blocks after the marker as far as their sizes hold; `tail` is the rest.
inline std::vector<block> parse(const bytes& a, bytes& tail)
{
    std::vector<block> blocks;
    std::size_t at = 7;
    while (a.size() - at >= 7) {
        const std::uint8_t* b = &a[at];
        const std::size_t head = static_cast<std::size_t>(le(b + 5, 2));
        const unsigned flags = static_cast<unsigned>(le(b + 3, 2));
        if (head < 7 || head > a.size() - at)
            break;
        std::uint64_t data = (flags & long_block) != 0 && head >= 11 ? le(b + 7, 4) : 0;
        if (b[2] == file_head && head >= ((flags & large) != 0 ? 40u : 32u))
            data |= (flags & large) != 0 ? le(b + 32, 4) << 32 : 0;
        if (data > a.size() - at - head)
            break;
        blocks.push_back({bytes(b, b + head), bytes(b + head, b + head + data)});
        at += head + static_cast<std::size_t>(data);
    }
    tail.assign(a.begin() + static_cast<std::ptrdiff_t>(at), a.end());
    return blocks;
}

inline void set_head_size(block& b) { put_le(&b.head[5], b.head.size(), 2); }

inline bool mutate_file(block& b, chooser& c)
{
    bytes& h = b.head;
    const unsigned flags = static_cast<unsigned>(le(&h[3], 2));
    const std::size_t name_at = (flags & large) != 0 ? 40 : 32;
    if (h.size() < name_at)
        return false;
    switch (c.below(8)) {
    case 0: { // packed size, the data area following or not
        const std::uint64_t packed = c.size_like(b.data.size(), b.data.size());
        put_le(&h[7], packed, 4);
        if ((flags & large) != 0)
            put_le(&h[32], packed >> 32, 4);
        if (c.one_in(2) && packed <= b.data.size() + 4096)
            b.data.resize(static_cast<std::size_t>(packed), 0);
        return true;
    }
    case 1: { // unpacked size
        const std::uint64_t unpacked = c.size_like(le(&h[11], 4), b.data.size());
        put_le(&h[11], unpacked, 4);
        if ((flags & large) != 0)
            put_le(&h[36], unpacked >> 32, 4);
        return true;
    }
    case 2: h[15] = static_cast<std::uint8_t>(c.below(6)); return true;          // host
    case 3: h[24] = static_cast<std::uint8_t>(c.one_in(2) ? 29 : c.below(64)); return true; // version
    case 4: h[25] = static_cast<std::uint8_t>(0x30 + c.below(7)); return true;   // method
    case 5: { // attributes: a directory, a link, a device, any bit
        static constexpr std::uint32_t choices[] = {0x10, 0x20, 0x4000'0000 | 0755, 0xA000'0000 | 0777,
                                                    0x4000 | 0755, 0x2000, 0x8000 | 0644, 0x400};
        const std::uint32_t old = static_cast<std::uint32_t>(le(&h[28], 4));
        put_le(&h[28], c.one_in(2) ? choices[c.below(8)] : old ^ (1u << c.below(32)), 4);
        return true;
    }
    case 6: { // the name's length alone
        const std::size_t length = static_cast<std::size_t>(le(&h[26], 2));
        put_le(&h[26], c.size_like(length, h.size() - name_at), 2);
        return true;
    }
    default: { // the name
        const std::size_t length = static_cast<std::size_t>(le(&h[26], 2));
        if (length > h.size() - name_at)
            return false;
        bytes name(h.begin() + static_cast<std::ptrdiff_t>(name_at),
                   h.begin() + static_cast<std::ptrdiff_t>(name_at + length));
        mutate_name(name, c);
        if (name.size() > 0xFFFF - h.size())
            return false;
        splice(h, name_at, length, name);
        put_le(&h[26], name.size(), 2);
        set_head_size(b);
        return true;
    }
    }
}

inline bool mutate_block(block& b, chooser& c)
{
    if (b.head[2] == file_head && c.below(3) != 0)
        return mutate_file(b, c);
    switch (c.below(3)) {
    case 0: { // type
        static constexpr std::uint8_t types[] = {0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x00};
        b.head[2] = types[c.below(sizeof types)];
        return true;
    }
    case 1: { // one flag
        const unsigned flags = static_cast<unsigned>(le(&b.head[3], 2)) ^ (1u << c.below(16));
        put_le(&b.head[3], flags, 2);
        if ((flags & long_block) != 0 && b.head.size() < 11)
            b.head.resize(11, 0);
        set_head_size(b);
        return true;
    }
    default: { // the header size: cut or grown
        const std::size_t size = std::max<std::size_t>(7, static_cast<std::size_t>(c.size_like(b.head.size(), 64) & 0x3FF));
        b.head.resize(size, 0);
        set_head_size(b);
        return true;
    }
    }
}

inline bool mutate(bytes& a, chooser& c)
{
    bytes tail;
    std::vector<block> blocks = parse(a, tail);
    if (blocks.empty())
        return false;
    if (c.one_in(4)) {
        if (!mutate_layout(blocks, c))
            return false;
    } else if (!mutate_block(blocks[c.below(blocks.size())], c)) {
        return false;
    }
    a.resize(7);
    for (const block& b : blocks) {
        a.insert(a.end(), b.head.begin(), b.head.end());
        a.insert(a.end(), b.data.begin(), b.data.end());
    }
    a.insert(a.end(), tail.begin(), tail.end());
    return true;
}

} // namespace rar4

// ----------------------------------------------------------------- RAR5

namespace rar5 {

constexpr std::uint64_t has_extra = 0x0001;
constexpr std::uint64_t has_data = 0x0002;

inline bool vint(const bytes& a, std::size_t& at, std::size_t end, std::uint64_t& value)
{
    value = 0;
    for (unsigned shift = 0; shift < 70 && at < end; shift += 7) {
        const std::uint8_t byte = a[at++];
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

inline void put_vint(bytes& out, std::uint64_t value)
{
    do {
        const std::uint8_t low = value & 0x7F;
        value >>= 7;
        out.push_back(static_cast<std::uint8_t>(low | (value != 0 ? 0x80 : 0)));
    } while (value != 0);
}

struct record {
    std::uint64_t type = 0;
    bytes body;                        // after the type
    std::optional<std::uint64_t> size; // a declared size other than the true one
};

// A file or service header's own fields.
struct file_fields {
    std::uint64_t flags = 0, unpacked = 0, attributes = 0, compression = 0, host = 0;
    bytes mtime, crc, name;
    bytes rest;
};

struct header {
    std::uint64_t type = 0, flags = 0;
    bytes body;                // the fields after the common ones, before the extra area
    std::vector<record> extra; // parsed when it parses whole
    bytes raw_extra;           // used when it does not
    bool extra_parsed = false;
    bytes data;
    std::optional<std::uint64_t> extra_size, data_size; // declared sizes other than the true ones
};

inline bool parse_records(const bytes& area, std::vector<record>& out)
{
    std::size_t at = 0;
    while (at < area.size()) {
        std::uint64_t size = 0, type = 0;
        if (!vint(area, at, area.size(), size) || size > area.size() - at)
            return false;
        const std::size_t end = at + static_cast<std::size_t>(size);
        if (!vint(area, at, end, type))
            return false;
        out.push_back({type, bytes(area.begin() + static_cast<std::ptrdiff_t>(at),
                                   area.begin() + static_cast<std::ptrdiff_t>(end)), std::nullopt});
        at = end;
    }
    return true;
}

inline std::vector<header> parse(const bytes& a, bytes& tail)
{
    std::vector<header> headers;
    std::size_t at = 8;
    while (a.size() - at > 4) {
        std::size_t field = at + 4;
        std::uint64_t size = 0;
        if (!vint(a, field, a.size(), size) || size > a.size() - field || size > (1u << 21))
            break;
        const std::size_t end = field + static_cast<std::size_t>(size);
        header h;
        std::uint64_t extra = 0, data = 0;
        if (!vint(a, field, end, h.type) || !vint(a, field, end, h.flags)
            || ((h.flags & has_extra) != 0 && !vint(a, field, end, extra))
            || ((h.flags & has_data) != 0 && !vint(a, field, end, data)) || extra > end - field
            || data > a.size() - end)
            break;
        h.body.assign(a.begin() + static_cast<std::ptrdiff_t>(field),
                      a.begin() + static_cast<std::ptrdiff_t>(end - extra));
        h.raw_extra.assign(a.begin() + static_cast<std::ptrdiff_t>(end - extra), a.begin() + static_cast<std::ptrdiff_t>(end));
        h.extra_parsed = parse_records(h.raw_extra, h.extra);
        h.data.assign(a.begin() + static_cast<std::ptrdiff_t>(end),
                      a.begin() + static_cast<std::ptrdiff_t>(end + data));
        headers.push_back(std::move(h));
        at = end + static_cast<std::size_t>(data);
    }
    tail.assign(a.begin() + static_cast<std::ptrdiff_t>(at), a.end());
    return headers;
}

inline bool parse_file(const bytes& body, file_fields& f)
{
    std::size_t at = 0;
    const std::size_t end = body.size();
    std::uint64_t name_size = 0;
    if (!vint(body, at, end, f.flags) || !vint(body, at, end, f.unpacked) || !vint(body, at, end, f.attributes))
        return false;
    for (auto [flag, field] : {std::pair{2u, &f.mtime}, std::pair{4u, &f.crc}}) {
        if ((f.flags & flag) == 0)
            continue;
        if (end - at < 4)
            return false;
        field->assign(body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + 4));
        at += 4;
    }
    if (!vint(body, at, end, f.compression) || !vint(body, at, end, f.host) || !vint(body, at, end, name_size)
        || name_size > end - at)
        return false;
    f.name.assign(body.begin() + static_cast<std::ptrdiff_t>(at),
                  body.begin() + static_cast<std::ptrdiff_t>(at + name_size));
    f.rest.assign(body.begin() + static_cast<std::ptrdiff_t>(at + name_size), body.end());
    return true;
}

inline bytes write_file(const file_fields& f)
{
    bytes out;
    put_vint(out, f.flags);
    put_vint(out, f.unpacked);
    put_vint(out, f.attributes);
    out.insert(out.end(), f.mtime.begin(), f.mtime.end());
    out.insert(out.end(), f.crc.begin(), f.crc.end());
    put_vint(out, f.compression);
    put_vint(out, f.host);
    put_vint(out, f.name.size());
    out.insert(out.end(), f.name.begin(), f.name.end());
    out.insert(out.end(), f.rest.begin(), f.rest.end());
    return out;
}

inline bytes write(const header& h)
{
    bytes extra;
    if (h.extra_parsed) {
        for (const record& r : h.extra) {
            bytes type;
            put_vint(type, r.type);
            put_vint(extra, r.size.value_or(type.size() + r.body.size()));
            extra.insert(extra.end(), type.begin(), type.end());
            extra.insert(extra.end(), r.body.begin(), r.body.end());
        }
    } else {
        extra = h.raw_extra;
    }
    bytes fields;
    put_vint(fields, h.type);
    put_vint(fields, h.flags);
    if ((h.flags & has_extra) != 0)
        put_vint(fields, h.extra_size.value_or(extra.size()));
    if ((h.flags & has_data) != 0)
        put_vint(fields, h.data_size.value_or(h.data.size()));
    fields.insert(fields.end(), h.body.begin(), h.body.end());
    if ((h.flags & has_extra) != 0)
        fields.insert(fields.end(), extra.begin(), extra.end());
    bytes out(4, 0);
    put_vint(out, fields.size());
    out.insert(out.end(), fields.begin(), fields.end());
    if ((h.flags & has_data) != 0)
        out.insert(out.end(), h.data.begin(), h.data.end());
    return out;
}

// A record of a kind libarchive reads, with a plausible body.
inline record some_record(chooser& c)
{
    switch (c.below(6)) {
    case 0: return {1, {0x00, 0x00}, std::nullopt};                                // locator / encryption
    case 1: return {2, bytes(33, 0), std::nullopt};                                // hash
    case 2: return {3, {0x03, 1, 2, 3, 4}, std::nullopt};                          // time
    case 3: return {4, {0x00, 0x02}, std::nullopt};                                // version
    case 4: return {5, {0x01, 0x00, 0x01, 'a'}, std::nullopt};                     // redirection
    default: return {6, {0x0F, 0x01, 'u', 0x01, 'g', 0x05, 0x06}, std::nullopt}; // owner
    }
}

inline bool mutate_extra(header& h, chooser& c)
{
    if (!h.extra_parsed)
        return false;
    h.flags |= has_extra;
    switch (c.below(4)) {
    case 0: h.extra.insert(h.extra.begin() + static_cast<std::ptrdiff_t>(c.below(h.extra.size() + 1)), some_record(c)); return true;
    case 1:
        if (h.extra.empty())
            return false;
        h.extra[c.below(h.extra.size())].type = c.below(9);
        return true;
    case 2:
        if (h.extra.empty())
            return false;
        h.extra[c.below(h.extra.size())].size = c.size_like(h.extra.size(), 16);
        return true;
    default: {
        const bool changed = mutate_layout(h.extra, c);
        if (h.extra.empty() && c.one_in(2))
            h.flags &= ~has_extra;
        return changed;
    }
    }
}

inline bool mutate_file_fields(header& h, chooser& c)
{
    file_fields f;
    if (!parse_file(h.body, f))
        return false;
    switch (c.below(8)) {
    case 0: { // a file flag, with its field
        const std::uint64_t bit = std::uint64_t{1} << c.below(4);
        f.flags ^= bit;
        if (bit == 2)
            f.mtime.assign((f.flags & 2) != 0 ? 4 : 0, 0x5A);
        if (bit == 4)
            f.crc.assign((f.flags & 4) != 0 ? 4 : 0, 0);
        break;
    }
    case 1: f.unpacked = c.size_like(f.unpacked, h.data.size()); break;
    case 2: f.attributes = c.one_in(2) ? std::uint64_t{0x10} << c.below(2) : f.attributes ^ (std::uint64_t{1} << c.below(17)); break;
    case 3: { // compression: version, solid, method, dictionary
        static constexpr std::uint64_t fields[] = {0x3F, 0x40, 0x380, 0x3C00};
        const std::uint64_t mask = fields[c.below(4)];
        f.compression = (f.compression & ~mask) | ((c.below(64) << __builtin_ctzll(mask)) & mask);
        break;
    }
    case 4: f.host = c.below(3); break;
    case 5: // the data area with the unpacked size, as a stored file's
        f.unpacked = c.size_like(h.data.size(), h.data.size()) % 4096;
        h.data.resize(static_cast<std::size_t>(f.unpacked), 'x');
        h.flags |= has_data;
        break;
    default: mutate_name(f.name, c); break;
    }
    h.body = write_file(f);
    return true;
}

inline bool mutate_header(header& h, chooser& c)
{
    if ((h.type == 2 || h.type == 3) && c.below(3) != 0)
        return mutate_file_fields(h, c);
    switch (c.below(6)) {
    case 0: h.type = c.below(7); return true;
    case 1: h.flags ^= std::uint64_t{1} << c.below(7); return true;
    case 2: h.extra_size = c.size_like(h.raw_extra.size(), h.body.size()); h.flags |= has_extra; return true;
    case 3: h.data_size = c.size_like(h.data.size(), h.data.size()); h.flags |= has_data; return true;
    case 4:
        if ((h.type == 1 || h.type == 5) && !h.body.empty()) { // archive or end flags
            std::size_t at = 0;
            std::uint64_t flags = 0;
            if (!vint(h.body, at, h.body.size(), flags))
                return false;
            bytes body;
            put_vint(body, flags ^ (std::uint64_t{1} << c.below(5)));
            body.insert(body.end(), h.body.begin() + static_cast<std::ptrdiff_t>(at), h.body.end());
            h.body = body;
            return true;
        }
        [[fallthrough]];
    default: return mutate_extra(h, c);
    }
}

inline bool mutate(bytes& a, chooser& c)
{
    bytes tail;
    std::vector<header> headers = parse(a, tail);
    if (headers.empty())
        return false;
    if (c.one_in(4)) {
        if (!mutate_layout(headers, c))
            return false;
    } else if (!mutate_header(headers[c.below(headers.size())], c)) {
        return false;
    }
    a.resize(8);
    for (const header& h : headers) {
        const bytes out = write(h);
        a.insert(a.end(), out.begin(), out.end());
    }
    a.insert(a.end(), tail.begin(), tail.end());
    return true;
}

} // namespace rar5

// ----------------------------------------------------------------- 7-Zip

namespace seven {

constexpr std::size_t start_bytes = 32;

// A NUMBER at p (up to end): its value and length; 0 when it does not fit.
inline std::size_t number(const bytes& a, std::size_t p, std::size_t end, std::uint64_t& value)
{
    if (p >= end)
        return 0;
    const std::uint8_t first = a[p];
    std::size_t extra = 0;
    while (extra < 8 && (first & (0x80 >> extra)) != 0)
        ++extra;
    if (end - p - 1 < extra)
        return 0;
    value = le(&a[p + 1], extra);
    if (extra < 8)
        value |= static_cast<std::uint64_t>(first & ((0x80 >> extra) - 1)) << (8 * extra);
    return extra + 1;
}

inline bytes write_number(std::uint64_t value)
{
    for (std::size_t extra = 0; extra < 8; ++extra) {
        if (value < (std::uint64_t{1} << (7 * (extra + 1)))) {
            bytes out(extra + 1);
            out[0] = static_cast<std::uint8_t>((0xFF00 >> extra) & 0xFF);
            out[0] |= static_cast<std::uint8_t>(value >> (8 * extra));
            put_le(&out[1], value, extra);
            return out;
        }
    }
    bytes out(9, 0xFF);
    put_le(&out[1], value, 8);
    return out;
}

// What a walk of a plain header or a StreamsInfo found, as offsets into the
// bytes it walked: every NUMBER, id and coder, the FilesInfo records, and the
// places of every digest together with what it covers.
struct site {
    std::size_t at = 0, length = 0;
    std::uint64_t value = 0;
};

struct folder {
    bool copy = false;         // one simple Copy coder
    std::size_t packed = 0;    // pack streams it reads
    std::uint64_t unpacked = 0; // its last output's size
    std::uint64_t substreams = 1;
    std::optional<std::size_t> digest; // its CRC's offset
};

struct files_record {
    std::size_t at = 0, end = 0;   // the whole record: type, size and data
    std::size_t data = 0;          // where its data begins
    std::uint64_t type = 0;
};

struct view {
    std::vector<site> numbers;
    std::vector<std::size_t> ids;
    std::vector<site> coder_ids;     // id bytes, length in `length`, flag byte just before
    std::uint64_t pack_position = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<std::optional<std::size_t>> pack_digests;
    std::vector<folder> folders;
    std::vector<std::uint64_t> substream_sizes;   // every substream's, flat
    std::vector<std::optional<std::size_t>> substream_digests; // for those the SubStreamsInfo lists
    bool substream_sizes_read = false;
    bool files = false;                          // FilesInfo walked to its end
    std::size_t files_begin = 0, files_end = 0; // the records' span, when it was
    std::vector<files_record> records;
};

class walker {
public:
    walker(const bytes& a, std::size_t begin, std::size_t end, view& v) : a_(a), at_(begin), end_(end), v_(v) {}

    bool streams()
    {
        for (;;) {
            std::uint8_t id = 0;
            if (!byte(id))
                return false;
            if (id == 0x00)
                return true;
            if (id == 0x06 ? !pack_info() : id == 0x07 ? !unpack_info() : id == 0x08 ? !substreams_info() : true)
                return false;
        }
    }

    bool header()
    {
        std::uint8_t id = 0;
        if (!byte(id) || id != 0x01)
            return false;
        for (;;) {
            if (!byte(id))
                return false;
            if (id == 0x00)
                return true;
            if (id == 0x02 || id == 0x03) { // archive properties, additional streams: records to skip
                if (id == 0x03 ? !streams() : !properties())
                    return false;
            } else if (id == 0x04) {
                if (!streams())
                    return false;
            } else if (id == 0x05) {
                if (!files_info())
                    return false;
            } else {
                return false;
            }
        }
    }

private:
    bool byte(std::uint8_t& b)
    {
        if (at_ >= end_)
            return false;
        v_.ids.push_back(at_);
        b = a_[at_++];
        return true;
    }
    bool num(std::uint64_t& value)
    {
        const std::size_t n = number(a_, at_, end_, value);
        if (n == 0)
            return false;
        v_.numbers.push_back({at_, n, value});
        at_ += n;
        return true;
    }
    bool skip(std::uint64_t n)
    {
        if (n > end_ - at_)
            return false;
        at_ += static_cast<std::size_t>(n);
        return true;
    }
    bool count(std::uint64_t& n) { return num(n) && n <= (1u << 16); }

    bool digests(std::size_t n, std::vector<std::optional<std::size_t>>& out)
    {
        if (at_ >= end_)
            return false;
        const bool all = a_[at_++] != 0;
        // Its bit vector or its CRCs must fit in what is left.
        if (n / 8 > end_ - at_)
            return false;
        std::vector<bool> defined(n, all);
        if (!all) {
            if ((n + 7) / 8 > end_ - at_)
                return false;
            for (std::size_t i = 0; i < n; ++i)
                defined[i] = (a_[at_ + i / 8] & (0x80 >> (i % 8))) != 0;
            at_ += (n + 7) / 8;
        }
        out.assign(n, std::nullopt);
        for (std::size_t i = 0; i < n; ++i) {
            if (!defined[i])
                continue;
            if (end_ - at_ < 4)
                return false;
            out[i] = at_;
            at_ += 4;
        }
        return true;
    }

    bool pack_info()
    {
        std::uint64_t n = 0;
        if (!num(v_.pack_position) || !count(n))
            return false;
        v_.pack_sizes.assign(static_cast<std::size_t>(n), 0);
        v_.pack_digests.assign(static_cast<std::size_t>(n), std::nullopt);
        for (;;) {
            std::uint8_t id = 0;
            if (!byte(id))
                return false;
            if (id == 0x00)
                return true;
            if (id == 0x09) {
                for (auto& size : v_.pack_sizes)
                    if (!num(size))
                        return false;
            } else if (id == 0x0A) {
                if (!digests(v_.pack_sizes.size(), v_.pack_digests))
                    return false;
            } else {
                return false;
            }
        }
    }

    bool coder_folder(folder& f, std::vector<std::uint64_t>& outputs)
    {
        std::uint64_t coders = 0, in_total = 0, out_total = 0;
        if (!count(coders) || coders == 0 || coders > 64)
            return false;
        f.copy = coders == 1;
        for (std::uint64_t i = 0; i < coders; ++i) {
            if (at_ >= end_)
                return false;
            const std::uint8_t flags = a_[at_++];
            const std::size_t id_size = flags & 0x0F;
            if (id_size > end_ - at_)
                return false;
            v_.coder_ids.push_back({at_, id_size, 0});
            f.copy = f.copy && id_size == 1 && a_[at_] == 0x00 && (flags & 0x30) == 0;
            at_ += id_size;
            std::uint64_t in = 1, out = 1;
            if ((flags & 0x10) != 0 && (!count(in) || !count(out)))
                return false;
            in_total += in;
            out_total += out;
            std::uint64_t properties = 0;
            if ((flags & 0x20) != 0 && (!num(properties) || !skip(properties)))
                return false;
        }
        if (out_total == 0 || out_total > 64 || in_total > 64 || in_total + 1 < out_total)
            return false;
        for (std::uint64_t i = 0; i + 1 < out_total; ++i) {
            std::uint64_t in = 0, out = 0;
            if (!num(in) || !num(out))
                return false;
        }
        f.packed = static_cast<std::size_t>(in_total - (out_total - 1));
        if (f.packed > 1)
            for (std::size_t i = 0; i < f.packed; ++i) {
                std::uint64_t index = 0;
                if (!num(index))
                    return false;
            }
        outputs.push_back(out_total);
        return true;
    }

    bool unpack_info()
    {
        std::uint8_t id = 0;
        std::uint64_t n = 0;
        if (!byte(id) || id != 0x0B || !count(n) || at_ >= end_ || a_[at_++] != 0)
            return false;
        v_.folders.assign(static_cast<std::size_t>(n), folder{});
        std::vector<std::uint64_t> outputs;
        for (folder& f : v_.folders)
            if (!coder_folder(f, outputs))
                return false;
        if (!byte(id) || id != 0x0C)
            return false;
        for (std::size_t i = 0; i < v_.folders.size(); ++i)
            for (std::uint64_t j = 0; j < outputs[i]; ++j)
                if (!num(v_.folders[i].unpacked)) // the last output is the folder's, for one coder its only one
                    return false;
        for (;;) {
            if (!byte(id))
                return false;
            if (id == 0x00)
                return true;
            if (id != 0x0A)
                return false;
            std::vector<std::optional<std::size_t>> found;
            if (!digests(v_.folders.size(), found))
                return false;
            for (std::size_t i = 0; i < found.size(); ++i)
                v_.folders[i].digest = found[i];
        }
    }

    bool substreams_info()
    {
        for (;;) {
            std::uint8_t id = 0;
            if (!byte(id))
                return false;
            if (id == 0x00)
                return true;
            if (id == 0x0D) {
                for (folder& f : v_.folders)
                    if (!count(f.substreams))
                        return false;
            } else if (id == 0x09) {
                v_.substream_sizes_read = true;
                for (const folder& f : v_.folders) {
                    std::uint64_t sum = 0;
                    for (std::uint64_t i = 0; i + 1 < f.substreams; ++i) {
                        std::uint64_t size = 0;
                        if (!num(size))
                            return false;
                        v_.substream_sizes.push_back(size);
                        sum += size;
                    }
                    if (f.substreams != 0)
                        v_.substream_sizes.push_back(f.unpacked - sum);
                }
            } else if (id == 0x0A) {
                std::size_t n = 0;
                for (const folder& f : v_.folders)
                    n += f.substreams == 1 && f.digest ? 0 : static_cast<std::size_t>(f.substreams);
                if (!digests(n, v_.substream_digests))
                    return false;
            } else {
                return false;
            }
        }
    }

    bool properties()
    {
        for (;;) {
            std::uint64_t type = 0, size = 0;
            if (!num(type))
                return false;
            if (type == 0)
                return true;
            if (!num(size) || !skip(size))
                return false;
        }
    }

    bool files_info()
    {
        std::uint64_t n = 0;
        if (!num(n))
            return false;
        // A header may name FilesInfo twice; the last one walked is the one changed.
        v_.files = false;
        v_.records.clear();
        v_.files_begin = at_;
        for (;;) {
            const std::size_t record_at = at_;
            std::uint64_t type = 0, size = 0;
            if (!num(type))
                return false;
            if (type == 0) {
                v_.files = true;
                v_.files_end = record_at;
                return true;
            }
            if (!num(size))
                return false;
            const std::size_t data = at_;
            if (!skip(size))
                return false;
            v_.records.push_back({record_at, at_, data, type});
        }
    }

    const bytes& a_;
    std::size_t at_;
    std::size_t end_;
    view& v_;
};

// The next header's place, when the start header's fields hold inside a.
inline bool next_header(const bytes& a, std::size_t& at, std::size_t& size)
{
    if (a.size() < start_bytes)
        return false;
    const std::uint64_t offset = le(&a[12], 8), length = le(&a[20], 8);
    const std::uint64_t room = a.size() - start_bytes;
    if (offset > room || length > room - offset)
        return false;
    at = start_bytes + static_cast<std::size_t>(offset);
    size = static_cast<std::size_t>(length);
    return true;
}

// Where a Copy-coded encoded header keeps its plain header: the one pack
// stream of its one folder, when it is all inside a.
struct encoded {
    view outer;
    std::size_t inner_at = 0, inner_size = 0;
};

inline bool encoded_copy(const bytes& a, std::size_t at, std::size_t size, encoded& e)
{
    if (size < 2 || a[at] != 0x17)
        return false;
    walker w(a, at + 1, at + size, e.outer);
    if (!w.streams() || e.outer.folders.size() != 1 || !e.outer.folders[0].copy || e.outer.pack_sizes.size() != 1)
        return false;
    const std::uint64_t room = a.size() - start_bytes;
    const std::uint64_t unpacked = e.outer.folders[0].unpacked;
    if (e.outer.pack_position > room || unpacked > room - e.outer.pack_position || unpacked > e.outer.pack_sizes[0])
        return false;
    e.inner_at = start_bytes + static_cast<std::size_t>(e.outer.pack_position);
    e.inner_size = static_cast<std::size_t>(unpacked);
    return true;
}

// Rewrites the NUMBER at s in h with value, shortest form; the change of
// length it made.
inline std::ptrdiff_t set_number(bytes& h, const site& s, std::uint64_t value)
{
    const bytes written = write_number(value);
    splice(h, s.at, s.length, written);
    return static_cast<std::ptrdiff_t>(written.size()) - static_cast<std::ptrdiff_t>(s.length);
}

// A record of FilesInfo, whole: type, size, data.
inline bytes files_record_of(std::uint64_t type, const bytes& data)
{
    bytes out = write_number(type);
    const bytes size = write_number(data.size());
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline bool mutate_records(bytes& h, const view& v, chooser& c)
{
    if (!v.files || v.files_begin > v.files_end || v.files_end > h.size())
        return false;
    std::vector<bytes> records;
    for (const files_record& r : v.records)
        records.emplace_back(h.begin() + static_cast<std::ptrdiff_t>(r.at), h.begin() + static_cast<std::ptrdiff_t>(r.end));
    if (c.one_in(3)) {
        static constexpr std::uint8_t types[] = {0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x18, 0x19, 0x1A};
        bytes data(c.below(12), 0);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(c.one_in(2) ? 0xFF : c.below(256));
        records.insert(records.begin() + static_cast<std::ptrdiff_t>(c.below(records.size() + 1)),
                       files_record_of(types[c.below(sizeof types)], data));
    } else if (!mutate_layout(records, c)) {
        return false;
    }
    bytes joined;
    for (const bytes& r : records)
        joined.insert(joined.end(), r.begin(), r.end());
    splice(h, v.files_begin, v.files_end - v.files_begin, joined);
    return true;
}

// One record's data changed: a name's UTF-16 unit, or one bit.
inline bool mutate_record_data(bytes& h, const view& v, chooser& c)
{
    if (v.records.empty())
        return false;
    const files_record& r = v.records[c.below(v.records.size())];
    if (r.end == r.data)
        return false;
    if (r.type == 0x11 && r.end - r.data >= 3) { // kName: external byte, then UTF-16LE units
        static constexpr std::uint16_t units[] = {'/', '\\', '.', 0, 0xD800, 0xDC00, ':', 0xFEFF, 0x202E, 'a'};
        const std::size_t unit = r.data + 1 + 2 * c.below((r.end - r.data - 1) / 2);
        put_le(&h[unit], units[c.below(sizeof units / sizeof units[0])], 2);
        return true;
    }
    h[r.data + c.below(r.end - r.data)] ^= static_cast<std::uint8_t>(1u << c.below(8));
    return true;
}

inline bool mutate_coder(bytes& h, const view& v, chooser& c)
{
    if (v.coder_ids.empty())
        return false;
    const site& s = v.coder_ids[c.below(v.coder_ids.size())];
    if (c.one_in(3)) { // the flag byte: complex, properties, id size
        h[s.at - 1] ^= static_cast<std::uint8_t>(c.one_in(2) ? 0x10 << c.below(2) : 1u << c.below(4));
        return true;
    }
    static const bytes ids[] = {{0x00}, {0x03, 0x01, 0x01}, {0x21}, {0x03, 0x03, 0x01, 0x03}, {0x03, 0x04, 0x01},
                                {0x04, 0x02, 0x02}, {0x04, 0x01, 0x08}, {0x03}, {0x06, 0xF1, 0x07, 0x01},
                                {0x03, 0x03, 0x01, 0x1B}, {0x04, 0x01, 0x09}, {0x03, 0x03, 0x05, 0x01}};
    const bytes& id = ids[c.below(sizeof ids / sizeof ids[0])];
    h[s.at - 1] = static_cast<std::uint8_t>((h[s.at - 1] & 0xF0) | id.size());
    splice(h, s.at, s.length, id);
    return true;
}

// One change to a plain header or StreamsInfo h, walked into v.
inline bool mutate_walked(bytes& h, const view& v, chooser& c)
{
    switch (c.below(6)) {
    case 0:
    case 1: {
        if (v.numbers.empty())
            return false;
        const site& s = v.numbers[c.below(v.numbers.size())];
        set_number(h, s, c.size_like(s.value, h.size()));
        return true;
    }
    case 2: {
        if (v.ids.empty())
            return false;
        h[v.ids[c.below(v.ids.size())]] = static_cast<std::uint8_t>(c.below(0x1B));
        return true;
    }
    case 3: return mutate_coder(h, v, c);
    case 4: return mutate_records(h, v, c);
    default: return mutate_record_data(h, v, c);
    }
}

inline bool mutate(bytes& a, chooser& c)
{
    std::size_t at = 0, size = 0;
    if (!next_header(a, at, size) || size == 0)
        return false;
    encoded e;
    if (a[at] == 0x01 || !encoded_copy(a, at, size, e) || e.inner_at + e.inner_size > at) {
        bytes h(a.begin() + static_cast<std::ptrdiff_t>(at), a.begin() + static_cast<std::ptrdiff_t>(at + size));
        view v;
        walker w(h, 0, h.size(), v);
        if (h[0] == 0x01)
            (void)w.header(); // what it walked before a failure is still worth changing
        else if (h[0] == 0x17) {
            walker s(h, 1, h.size(), v);
            (void)s.streams();
        }
        if (!mutate_walked(h, v, c))
            return false;
        splice(a, at, size, h);
        put_le(&a[20], h.size(), 8);
        return true;
    }
    // An encoded header of one Copy folder: change the plain header inside,
    // then the pack size, the unpack size and the next header's offset.
    bytes h(a.begin() + static_cast<std::ptrdiff_t>(e.inner_at),
            a.begin() + static_cast<std::ptrdiff_t>(e.inner_at + e.inner_size));
    view v;
    walker w(h, 0, h.size(), v);
    (void)w.header();
    if (!mutate_walked(h, v, c))
        return false;
    const std::uint64_t packed = e.outer.pack_sizes[0] - e.inner_size + h.size();
    bytes outer(a.begin() + static_cast<std::ptrdiff_t>(at), a.begin() + static_cast<std::ptrdiff_t>(at + size));
    // The NUMBERs of the outer StreamsInfo, last first so that earlier offsets hold:
    // the pack size is the third NUMBER (position, count, size), the unpack size the last.
    view outer_view;
    walker again(outer, 1, outer.size(), outer_view);
    if (!again.streams() || outer_view.numbers.size() < 4)
        return false;
    const site pack_size = outer_view.numbers[2];
    site unpack_size = outer_view.numbers.back();
    for (const site& s : outer_view.numbers)
        if (s.value == e.outer.folders[0].unpacked && s.at > pack_size.at)
            unpack_size = s;
    set_number(outer, unpack_size, h.size());
    set_number(outer, pack_size, packed);
    splice(a, at, size, outer);
    splice(a, e.inner_at, e.inner_size, h);
    put_le(&a[12], le(&a[12], 8) + h.size() - e.inner_size, 8);
    put_le(&a[20], outer.size(), 8);
    return true;
}

} // namespace seven

// One structural change to archive a, chosen by its signature; false when it
// is none of the three formats or nothing could be changed.
inline bool mutate(bytes& a, unsigned seed)
{
    chooser c(seed);
    if (a.size() >= 32 && std::memcmp(a.data(), seven_signature, sizeof seven_signature) == 0)
        return seven::mutate(a, c);
    if (a.size() >= 8 && std::memcmp(a.data(), rar5_marker, sizeof rar5_marker) == 0)
        return rar5::mutate(a, c);
    if (a.size() >= 7 && std::memcmp(a.data(), rar4_marker, sizeof rar4_marker) == 0)
        return rar4::mutate(a, c);
    return false;
}

} // namespace archive_mutator
