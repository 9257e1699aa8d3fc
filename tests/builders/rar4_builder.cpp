// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "builders/rar4_builder.h"

#include <stdexcept>

namespace {

// Turns RAR version 4 blocks into bytes. file() and dir() build a block through rar4_file_head,
// whose header body comes from file_body, and queue it with block(); nothing is encoded until
// bytes() runs encode over the main block, the queue and the end block, in that order. Size
// overrides change only the declared numbers, and the CRC is taken over the header as written, so
// a header that misstates its sizes still has a matching CRC unless bad_crc is set.
constexpr std::uint8_t host_unix = 3;
constexpr std::uint8_t unpack_version = 29;
constexpr std::uint8_t method_stored = 0x30;
constexpr std::uint32_t mode_file = 0100644;
constexpr std::uint32_t mode_directory = 040755;
constexpr std::uint32_t dos_time = 0x5A210000; // 2025-01-01 00:00:00

byte_vector file_body(std::string_view name, const byte_vector& data, std::uint32_t attributes, std::uint16_t flags,
                      const rar4_file_options& o)
{
    const std::uint64_t packed = o.packed_size.value_or(data.size());
    const std::uint64_t unpacked = o.unpacked_size.value_or(data.size());
    byte_writer w;
    w.u32le(static_cast<std::uint32_t>(packed))
        .u32le(static_cast<std::uint32_t>(unpacked))
        .u8(host_unix)
        .u32le(crc32_of(data))
        .u32le(dos_time)
        .u8(unpack_version)
        .u8(method_stored)
        .u16le(o.name_size.value_or(static_cast<std::uint16_t>(name.size())))
        .u32le(attributes);
    // The fields above hold only the low 32 bits: 0x100000005 is 5 there and 1 here. The merged
    // flags are tested, so 0x0100 given through options.flags also writes the high halves.
    if ((flags & rar4::file_large) != 0)
        w.u32le(static_cast<std::uint32_t>(packed >> 32)).u32le(static_cast<std::uint32_t>(unpacked >> 32));
    w.text(name).raw(o.after_name);
    return w.bytes;
}

} // namespace

byte_vector encode(const rar4_block& block)
{
    // The real length is checked even when head_size overrides the declared one, which limits body
    // to 65535 - 7 = 65528 bytes.
    const std::size_t written = rar4::prefix_bytes + block.body.size();
    if (written > 0xFFFF)
        throw std::length_error("rar4 block header longer than HEAD_SIZE can say");
    byte_writer w;
    w.u16le(0).u8(block.type).u16le(block.flags)
        .u16le(block.head_size.value_or(static_cast<std::uint16_t>(written)))
        .raw(block.body);
    // HEAD_CRC is the low half of a CRC-32 that skips its own two bytes but covers the declared
    // HEAD_SIZE. It is taken before data is appended, since data lies outside it.
    std::uint16_t crc = static_cast<std::uint16_t>(crc32_of(w.bytes.data() + 2, w.bytes.size() - 2) & 0xFFFF);
    if (block.bad_crc)
        crc ^= 1;
    w.bytes[0] = static_cast<std::uint8_t>(crc);
    w.bytes[1] = static_cast<std::uint8_t>(crc >> 8);
    w.raw(block.data);
    return w.bytes;
}

rar4_block rar4_main_head(std::uint16_t flags)
{
    rar4_block b;
    b.type = rar4::main_head;
    b.flags = flags;
    b.body = byte_vector(6, 0); // HighPosAV (2) and PosAV (4), reserved
    return b;
}

rar4_block rar4_end_head(std::uint16_t flags)
{
    rar4_block b;
    b.type = rar4::endarc_head;
    b.flags = flags;
    return b;
}

rar4_block rar4_file_head(std::string_view name, const byte_vector& data, const rar4_file_options& options)
{
    rar4_block b;
    b.type = rar4::file_head;
    b.flags = static_cast<std::uint16_t>(rar4::long_block | options.flags | (options.large ? rar4::file_large : 0));
    // A name with bytes above 0x7F is marked Unicode; with no NUL in it, the
    // archive reader takes it as UTF-8 rather than in the host's code page.
    for (const char c : name)
        if (static_cast<unsigned char>(c) > 0x7F)
            b.flags |= rar4::file_unicode;
    // All three bits must be set; one or two of them are a dictionary size on an ordinary file.
    const bool directory = (b.flags & rar4::file_directory) == rar4::file_directory;
    b.body = file_body(name, data, directory ? mode_directory : mode_file, b.flags, options);
    b.data = data;
    return b;
}

rar4_archive& rar4_archive::file(std::string_view name, std::string_view contents, const rar4_file_options& options)
{
    return block(rar4_file_head(name, byte_vector(contents.begin(), contents.end()), options));
}

rar4_archive& rar4_archive::dir(std::string_view name, rar4_file_options options)
{
    options.flags |= rar4::file_directory;
    return block(rar4_file_head(name, {}, options));
}

rar4_archive& rar4_archive::block(rar4_block b)
{
    blocks.push_back(std::move(b));
    return *this;
}

byte_vector rar4_archive::bytes(std::vector<std::pair<std::size_t, std::size_t>>* spans) const
{
    byte_writer w;
    if (marker)
        w.raw({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00});
    auto put = [&](const rar4_block& b) {
        const byte_vector e = encode(b);
        // Data ends the encoded block, so its start is counted back from there. After the 7-byte
        // marker and 13-byte main block, a.txt holding 3 bytes encodes to 37 + 3, giving the span
        // [57, 60).
        const std::size_t data_begin = w.size() + e.size() - b.data.size();
        w.raw(e);
        if (spans != nullptr && !b.data.empty())
            spans->emplace_back(data_begin, w.size());
    };
    if (main)
        put(*main);
    for (const rar4_block& b : blocks)
        put(b);
    if (end)
        put(*end);
    w.raw(trailing);
    return w.bytes;
}
