// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The entry of the 7-Zip name audit. A plain next header goes straight to
// smetadata; an encoded one is never decompressed here: libarchive is shown a
// one-entry 7-Zip archive made of the snapshot's packed bytes, unchanged and
// at their own offsets, and a new plain header that declares them to be a
// single file; it extracts that file into memory, and the decoded header is
// audited like a plain one. The synthetic archive exists only as read, skip
// and seek callbacks: nothing is written anywhere, so the audit runs with no
// file-system right and costs no copy of the packed bytes.

#include "sevenzip/decode.h"
#include "sevenzip/parse.h"
#include "sevenzip/sevenzip.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

#include "common/checksum.h"
#include "common/little_endian.h"
#include "common/read_exact.h"

namespace {

using enum fault_rule;

constexpr std::uint8_t id_header = seven_id::header;
constexpr std::uint8_t id_main_streams_info = seven_id::main_streams_info;
constexpr std::uint8_t id_substreams_info = seven_id::substreams_info;
constexpr std::uint8_t id_end = seven_id::end;

// Offsets inside the 32-byte signature header.
constexpr std::size_t at_start_header_crc = seven_at_start_header_crc;
constexpr std::size_t at_next_header_offset = seven_at_next_header_offset;
constexpr std::size_t at_next_header_size = seven_at_next_header_size;
constexpr std::size_t at_next_header_crc = seven_at_next_header_crc;
constexpr std::size_t start_header_bytes = seven_start_header_bytes;

static_assert(max_seven_header_bytes <= 0xFFFF'FFFFu, "one crc32 call covers a whole header");
static_assert(max_seven_packed_end >= seven_signature_header_bytes);

struct reader_free {
    void operator()(archive* a) const { archive_read_free(a); }
};
using unique_reader = std::unique_ptr<archive, reader_free>;

[[nodiscard]] std::uint32_t crc_of(const std::uint8_t* data, std::uint64_t size)
{
    return static_cast<std::uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
}

[[nodiscard]] malloc_bytes allocate(std::uint64_t size)
{
    return malloc_bytes(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size))));
}

// Takes the one entry of the synthetic archive the opened reader holds and
// requires it to be an unencrypted regular file of 1 to max_seven_header_bytes
// bytes whose data matches its size, followed by a clean end. The data goes
// straight into its allocation, never more than the room left; one more byte
// offered afterwards is a decoder the audit cannot trust. content is written
// only on success.
[[nodiscard]] fault take_single_entry(archive* reader, malloc_bytes& content, std::uint64_t& content_size)
{
    archive_entry* entry = nullptr;
    if (archive_read_next_header(reader, &entry) != ARCHIVE_OK)
        return refuse(seven_decode_header);
    const la_int64_t declared = archive_entry_size(entry);
    if (declared < 1 || static_cast<std::uint64_t>(declared) > max_seven_header_bytes)
        return refuse(seven_decode_size);
    const std::uint64_t size = static_cast<std::uint64_t>(declared);
    // An encrypted header (the coders of the encoded header include AES) is
    // said as such. The synthetic header carries no attributes, so 3.6.2
    // always makes its one entry a regular file: the kind rule stands behind
    // that reader without a row of its own.
    if (archive_entry_is_encrypted(entry) != 0)
        return refuse(seven_decode_encrypted);
    if (archive_entry_filetype(entry) != AE_IFREG)
        return refuse(seven_decode_kind);

    malloc_bytes buffer = allocate(size);
    if (!buffer)
        return refuse(seven_memory);
    std::uint64_t filled = 0;
    while (filled < size) {
        const std::uint64_t room = size - filled;
        const std::size_t ask = room < seven_transfer_bytes ? static_cast<std::size_t>(room) : seven_transfer_bytes;
        const la_ssize_t got = archive_read_data(reader, buffer.get() + filled, ask);
        if (got == 0)
            break;
        if (got < 0 || static_cast<std::uint64_t>(got) > ask)
            return refuse(seven_decode_data);
        filled += static_cast<std::uint64_t>(got);
    }
    std::uint8_t beyond = 0;
    if (filled != size || archive_read_data(reader, &beyond, 1) != 0)
        return refuse(seven_decode_length);

    // A second entry would mean the synthetic header was not the one we wrote.
    if (archive_read_next_header(reader, &entry) != ARCHIVE_EOF
        || archive_read_has_encrypted_entries(reader) != 0
        || archive_read_close(reader) != ARCHIVE_OK)
        return refuse(seven_decode_end);
    content = std::move(buffer);
    content_size = size;
    return passed;
}

} // namespace

fault read_single_entry(archive* reader, malloc_bytes& content, std::uint64_t& content_size)
{
    return take_single_entry(reader, content, content_size);
}

fault prepare_synthetic(const std::uint8_t* signature_header, const std::uint8_t* encoded, std::uint64_t n,
                        synthetic_parts& parts)
{
    if (n < 2 || n > max_seven_header_bytes || encoded[0] != seven_encoded_header_id)
        return refuse(seven_encoded_id);

    // Only one folder, one pack stream and one unpack stream can be declared
    // as the single "metadata" file; anything after the StreamsInfo would be
    // dropped from the synthetic header and so escape the audit.
    seven_cursor cursor{encoded, n, 1};
    streams_summary summary;
    if (const fault streams = sstreams(cursor, summary); !streams)
        return streams;
    if (cursor.position != n)
        return refuse(seven_encoded_trailing);
    if (summary.folder_count != 1 || summary.pack_stream_count != 1 || summary.folder_unpack_streams[0] != 1)
        return refuse(seven_encoded_shape);

    // Without a SubStreamsInfo an empty one is added, so the file list below
    // always finds exactly one unpack stream to give its one file.
    const std::uint64_t body = summary.has_substreams != 0 ? n : n + 2;
    if (body > max_seven_header_bytes - seven_synthetic_overhead)
        return refuse(seven_encoded_body);
    const std::uint64_t size = body + seven_synthetic_overhead;
    malloc_bytes header = allocate(size);
    if (!header)
        return refuse(seven_memory);

    std::uint8_t* out = header.get();
    out[0] = id_header;
    out[1] = id_main_streams_info;
    std::memcpy(out + 2, encoded + 1, static_cast<std::size_t>(n - 2));
    std::uint64_t at = n;
    if (summary.has_substreams == 0) {
        out[at++] = id_substreams_info;
        out[at++] = id_end;
    }
    out[at++] = id_end;
    std::memcpy(out + at, seven_synthetic_file_info, sizeof seven_synthetic_file_info);

    // The signature header is the one whose NextHeaderCRC the caller held the
    // encoded header against; it is not read again.
    std::uint8_t signature[seven_signature_header_bytes];
    std::memcpy(signature, signature_header, sizeof signature);
    const std::uint64_t next_header_offset = le64(signature + at_next_header_offset);
    if (next_header_offset > max_seven_packed_end - seven_signature_header_bytes)
        return refuse(seven_packed_end);

    // Bytes 0 to 7 (signature, version) stay as read; the packed streams keep
    // their offsets, so only the next header's size and CRC change, and the
    // start header's CRC is computed last over the result.
    put_le(signature + at_next_header_offset, next_header_offset, 8);
    put_le(signature + at_next_header_size, size, 8);
    put_le(signature + at_next_header_crc, crc_of(header.get(), size), 4);
    put_le(signature + at_start_header_crc, crc_of(signature + at_next_header_offset, start_header_bytes), 4);

    std::memcpy(parts.signature_header, signature, sizeof signature);
    parts.header = std::move(header);
    parts.header_size = size;
    parts.next_header_offset = next_header_offset;
    return passed;
}

std::uint64_t synthetic_archive_size(const synthetic_parts& parts)
{
    return seven_signature_header_bytes + parts.next_header_offset + parts.header_size;
}

std::size_t read_synthetic_at(int fd, const synthetic_parts& parts, std::uint64_t offset,
                              seven_transfer_buffer& transfer, const std::uint8_t*& data)
{
    const std::uint64_t packed_end = seven_signature_header_bytes + parts.next_header_offset;
    const std::uint64_t size = synthetic_archive_size(parts);
    if (offset >= size)
        return 0;
    auto piece = [](std::uint64_t left) {
        return left < seven_transfer_bytes ? static_cast<std::size_t>(left) : seven_transfer_bytes;
    };
    if (offset < seven_signature_header_bytes) {
        data = parts.signature_header + offset;
        return static_cast<std::size_t>(seven_signature_header_bytes - offset);
    }
    if (offset < packed_end) {
        const std::size_t chunk = piece(packed_end - offset);
        if (!read_exact_at(fd, transfer, chunk, offset))
            return 0;
        data = transfer;
        return chunk;
    }
    data = parts.header.get() + (offset - packed_end);
    return piece(size - offset);
}

namespace {

// The synthetic archive as libarchive reads it: a position over the three
// regions of read_synthetic_at, moved by reads, skips and seeks like the
// offset of a file of synthetic_archive_size bytes.
struct synthetic_source {
    int fd = -1;
    const synthetic_parts* parts = nullptr;
    seven_transfer_buffer* transfer = nullptr;
    std::uint64_t position = 0;
};

la_ssize_t read_source(archive* reader, void* client, const void** buffer)
{
    auto& source = *static_cast<synthetic_source*>(client);
    const std::uint8_t* data = nullptr;
    const std::size_t got = read_synthetic_at(source.fd, *source.parts, source.position, *source.transfer, data);
    if (got == 0) {
        if (source.position < synthetic_archive_size(*source.parts)) {
            archive_set_error(reader, EIO, "snapshot read failed");
            return -1;
        }
        *buffer = nullptr;
        return 0;
    }
    *buffer = data;
    source.position += got;
    return static_cast<la_ssize_t>(got);
}

// Like a file offset, a position may pass the end; reads there find nothing.
la_int64_t skip_source(archive*, void* client, la_int64_t request)
{
    auto& source = *static_cast<synthetic_source*>(client);
    if (request <= 0)
        return 0;
    const auto step = static_cast<std::uint64_t>(request);
    if (step > max_seven_synthetic_archive - std::min(source.position, max_seven_synthetic_archive))
        return 0;
    source.position += step;
    return request;
}

la_int64_t seek_source(archive*, void* client, la_int64_t offset, int whence)
{
    auto& source = *static_cast<synthetic_source*>(client);
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<std::int64_t>(source.position);
    else if (whence == SEEK_END)
        base = static_cast<std::int64_t>(synthetic_archive_size(*source.parts));
    else if (whence != SEEK_SET)
        return ARCHIVE_FATAL;
    // Both are within +-2^62 here only when offset is; compare before adding.
    constexpr std::int64_t reach = static_cast<std::int64_t>(max_seven_synthetic_archive);
    if (offset < -base || offset > reach - base)
        return ARCHIVE_FATAL;
    source.position = static_cast<std::uint64_t>(base + offset);
    return static_cast<la_int64_t>(source.position);
}

} // namespace

fault decode_seven_metadata(int fd, const std::uint8_t* signature, const std::uint8_t* encoded, std::uint64_t n,
                            std::uint8_t*& decoded, std::uint64_t& decoded_size)
{
    synthetic_parts parts;
    if (const fault prepared = prepare_synthetic(signature, encoded, n, parts); !prepared)
        return prepared;

    unique_reader reader(archive_read_new());
    if (!reader)
        return refuse(seven_decode_reader);
    seven_transfer_buffer transfer;
    synthetic_source source{fd, &parts, &transfer, 0};
    malloc_bytes content;
    std::uint64_t content_size = 0;
    if (archive_read_support_filter_none(reader.get()) != ARCHIVE_OK
        || archive_read_support_format_7zip(reader.get()) != ARCHIVE_OK
        || archive_read_set_read_callback(reader.get(), read_source) != ARCHIVE_OK
        || archive_read_set_skip_callback(reader.get(), skip_source) != ARCHIVE_OK
        || archive_read_set_seek_callback(reader.get(), seek_source) != ARCHIVE_OK
        || archive_read_set_callback_data(reader.get(), &source) != ARCHIVE_OK
        || archive_read_open1(reader.get()) != ARCHIVE_OK)
        return refuse(seven_decode_reader);
    if (const fault taken = take_single_entry(reader.get(), content, content_size); !taken)
        return taken;
    decoded = content.release();
    decoded_size = content_size;
    return passed;
}

fault seven_metadata(int fd, std::uint64_t& declared_files)
{
    std::uint8_t signature[seven_signature_header_bytes];
    if (!read_exact_at(fd, signature, sizeof signature, 0))
        return refuse(seven_read);
    const std::uint64_t next_header_offset = le64(signature + at_next_header_offset);
    const std::uint64_t n = le64(signature + at_next_header_size);
    if (n < 1 || n > max_seven_header_bytes)
        return refuse(seven_next_size);
    // Compared before 32 is added, so the offset of the read cannot wrap.
    if (next_header_offset > max_seven_packed_end - seven_signature_header_bytes)
        return refuse(seven_packed_end);

    malloc_bytes next = allocate(n);
    if (!next)
        return refuse(seven_memory);
    if (!read_exact_at(fd, next.get(), static_cast<std::size_t>(n), seven_signature_header_bytes + next_header_offset))
        return refuse(seven_read);
    // The envelope proved NextHeaderCRC on a read of its own. What is judged
    // here is this read, so it is held to the CRC of this signature header:
    // a header rewritten between the two reads is refused, not audited.
    if (!checksum_matches(le32(signature + at_next_header_crc), crc_of(next.get(), n)))
        return refuse(seven_next_crc);

    std::uint64_t file_count = 0;
    if (next.get()[0] != seven_encoded_header_id) {
        if (const fault audited = smetadata(next.get(), n, file_count); !audited)
            return audited;
        declared_files = file_count;
        return passed;
    }

    std::uint8_t* raw = nullptr;
    std::uint64_t decoded_size = 0;
    if (const fault decoded = decode_seven_metadata(fd, signature, next.get(), n, raw, decoded_size); !decoded)
        return decoded;
    const malloc_bytes decoded(raw);
    if (const fault audited = smetadata(decoded.get(), decoded_size, file_count); !audited)
        return audited;
    declared_files = file_count;
    return passed;
}
