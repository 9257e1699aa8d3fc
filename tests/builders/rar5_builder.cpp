// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "builders/rar5_builder.h"

#include <stdexcept>

namespace {

// Turns RAR5 headers into bytes, with most integers written as vints. file() and dir() fill a
// rar5_header through rar5_file_header and queue it; bytes() then encodes main, the queue and end
// in order. encode puts the CRC, sizes and flags around the fields prepared earlier. Overridden
// sizes go in before the CRC is taken, so a wrong declaration still carries a matching CRC unless
// bad_crc is set.
constexpr std::uint64_t host_unix = 1;
constexpr std::uint64_t compression_stored = 0;
constexpr std::uint64_t mode_file = 0100644;
constexpr std::uint64_t mode_directory = 040755;
constexpr std::uint32_t unix_time = 1'735'689'600; // 2025-01-01 00:00:00 UTC

} // namespace

// Seven bits go in a byte, lowest group first, and 0x80 marks that another byte follows: 300
// becomes AC 02. The loop runs once even for zero, which gives the single byte 00.
byte_vector vint_bytes(std::uint64_t value, std::size_t width)
{
    byte_vector out;
    do {
        out.push_back(static_cast<std::uint8_t>(value & 0x7F));
        value >>= 7;
    } while (value != 0);
    // Zero groups added at the top do not change the value: 5 at width 3 becomes 85 80 00. Ten
    // bytes are enough for 64 bits, as 10 * 7 = 70.
    if (width != 0) {
        if (width < out.size() || width > 10)
            throw std::invalid_argument("vint width cannot hold the value");
        out.resize(width, 0);
    }
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        out[i] |= 0x80;
    return out;
}

byte_vector rar5_record(std::uint64_t type, const byte_vector& data)
{
    byte_vector body = vint_bytes(type);
    body.insert(body.end(), data.begin(), data.end());
    byte_writer w;
    // Size counts the type and the data but not itself, so type 2 with three data bytes starts 04
    // 02.
    w.raw(vint_bytes(body.size())).raw(body);
    return w.bytes;
}

byte_vector encode(const rar5_header& h)
{
    std::uint64_t flags = h.flags;
    // One condition decides both the flag and the size field, so an override can declare an area
    // that has no bytes.
    const bool write_extra = h.extra_size.has_value() || !h.extra.empty();
    const bool write_data = h.data_size.has_value() || !h.data.empty();
    if (write_extra)
        flags |= rar5::header_extra;
    if (write_data)
        flags |= rar5::header_data;
    byte_writer inner; // from Header type to the end of the header
    inner.raw(vint_bytes(h.type)).raw(vint_bytes(flags));
    if (write_extra)
        inner.raw(vint_bytes(h.extra_size.value_or(h.extra.size())));
    if (write_data)
        inner.raw(vint_bytes(h.data_size.value_or(h.data.size())));
    inner.raw(h.fields).raw(h.extra);

    byte_writer w;
    // Header size counts from the type to the end of the extra area, leaving out the CRC and its
    // own vint. The CRC does cover that vint, but not the data appended later.
    w.u32le(0).raw(vint_bytes(h.header_size.value_or(inner.size()))).raw(inner.bytes);
    std::uint32_t crc = crc32_of(w.bytes.data() + 4, w.bytes.size() - 4);
    if (h.bad_crc)
        crc ^= 1;
    put_u32le(w.bytes, 0, crc);
    w.raw(h.data);
    return w.bytes;
}

rar5_header rar5_main_header(std::uint64_t archive_flags)
{
    rar5_header h;
    h.type = rar5::main_header;
    h.fields = vint_bytes(archive_flags);
    return h;
}

rar5_header rar5_end_header(std::uint64_t end_flags)
{
    rar5_header h;
    h.type = rar5::end_header;
    h.fields = vint_bytes(end_flags);
    return h;
}

rar5_header rar5_file_header(std::string_view name, const byte_vector& data, const rar5_file_options& o)
{
    const std::uint64_t file_flags
        = o.file_flags | (o.data_crc ? rar5::file_data_crc : 0) | (o.mtime ? rar5::file_mtime : 0);
    const bool directory = (file_flags & rar5::file_directory) != 0;
    byte_writer w;
    w.raw(vint_bytes(file_flags))
        .raw(vint_bytes(o.unpacked_size.value_or(data.size())))
        .raw(vint_bytes(directory ? mode_directory : mode_file));
    if (o.mtime)
        w.u32le(unix_time);
    if (o.data_crc)
        w.u32le(crc32_of(data));
    w.raw(vint_bytes(compression_stored))
        .raw(vint_bytes(host_unix))
        .raw(vint_bytes(o.name_length.value_or(name.size())))
        .text(name)
        .raw(o.after_name);
    rar5_header h;
    h.type = rar5::file_header;
    h.flags = o.header_flags;
    h.fields = w.bytes;
    h.extra = o.extra;
    h.data = data;
    // The archive reader wants a Data size on every file header, even an
    // empty one (a directory's).
    h.data_size = o.data_size.value_or(data.size());
    return h;
}

rar5_archive& rar5_archive::file(std::string_view name, std::string_view contents, const rar5_file_options& options)
{
    return header(rar5_file_header(name, byte_vector(contents.begin(), contents.end()), options));
}

rar5_archive& rar5_archive::dir(std::string_view name, rar5_file_options options)
{
    options.file_flags |= rar5::file_directory;
    return header(rar5_file_header(name, {}, options));
}

rar5_archive& rar5_archive::header(rar5_header h)
{
    headers.push_back(std::move(h));
    return *this;
}

byte_vector rar5_archive::bytes(std::vector<std::pair<std::size_t, std::size_t>>* spans) const
{
    byte_writer w;
    if (marker)
        w.raw({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00});
    auto put = [&](const rar5_header& h) {
        const byte_vector e = encode(h);
        // The marker and default main header take 8 bytes each, and a.txt holding 3 bytes encodes
        // to 25 + 3 with default options, so its span is [41, 44).
        const std::size_t data_begin = w.size() + e.size() - h.data.size();
        w.raw(e);
        if (spans != nullptr && !h.data.empty())
            spans->emplace_back(data_begin, w.size());
    };
    if (main)
        put(*main);
    for (const rar5_header& h : headers)
        put(h);
    if (end)
        put(*end);
    w.raw(trailing);
    return w.bytes;
}
