// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The entry of the 7-Zip name audit. A plain next header goes straight to
// smetadata; an encoded one is never decompressed here: its packed bytes are
// copied unchanged into a temporary one-entry 7-Zip archive whose new plain
// header declares them to be a single file, libarchive extracts that file
// into memory, and the decoded header is audited like a plain one.

#include "sevenzip/decode.h"
#include "sevenzip/parse.h"
#include "sevenzip/sevenzip.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

#include "common/read_exact.h"

namespace {

constexpr std::uint8_t id_header = 0x01;             // kHeader
constexpr std::uint8_t id_main_streams_info = 0x04;  // kMainStreamsInfo
constexpr std::uint8_t id_substreams_info = 0x08;    // kSubStreamsInfo
constexpr std::uint8_t id_end = 0x00;                // kEnd

// Offsets inside the 32-byte signature header.
constexpr std::size_t at_start_header_crc = 8;
constexpr std::size_t at_next_header_offset = 12;
constexpr std::size_t at_next_header_size = 20;
constexpr std::size_t at_next_header_crc = 28;
constexpr std::size_t start_header_bytes = seven_signature_header_bytes - at_next_header_offset;

static_assert(max_seven_header_bytes <= 0xFFFF'FFFFu, "one crc32 call covers a whole header");
static_assert(max_seven_packed_end >= seven_signature_header_bytes);

struct file_close {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<std::FILE, file_close>;

struct reader_free {
    void operator()(archive* a) const { archive_read_free(a); }
};
using unique_reader = std::unique_ptr<archive, reader_free>;

[[nodiscard]] std::uint64_t get_u64le(const std::uint8_t* p)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

void put_le(std::uint8_t* p, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

[[nodiscard]] std::uint32_t crc_of(const std::uint8_t* data, std::uint64_t size)
{
    return static_cast<std::uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
}

[[nodiscard]] malloc_bytes allocate(std::uint64_t size)
{
    return malloc_bytes(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size))));
}

// Has libarchive read the synthetic archive on tmp_fd and requires exactly one
// unencrypted regular entry of 1 to max_seven_header_bytes bytes whose data
// matches its size, followed by a clean end. content is written only on
// success.
[[nodiscard]] bool read_single_entry(archive* reader, int tmp_fd, seven_transfer_buffer& transfer,
                                     malloc_bytes& content, std::uint64_t& content_size)
{
    if (archive_read_support_filter_none(reader) != ARCHIVE_OK
        || archive_read_support_format_7zip(reader) != ARCHIVE_OK
        || archive_read_open_fd(reader, tmp_fd, seven_transfer_bytes) != ARCHIVE_OK)
        return false;

    archive_entry* entry = nullptr;
    if (archive_read_next_header(reader, &entry) != ARCHIVE_OK)
        return false;
    const la_int64_t declared = archive_entry_size(entry);
    if (declared < 1 || static_cast<std::uint64_t>(declared) > max_seven_header_bytes)
        return false;
    const std::uint64_t size = static_cast<std::uint64_t>(declared);
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_is_encrypted(entry) != 0)
        return false;

    malloc_bytes buffer = allocate(size);
    if (!buffer)
        return false;
    std::uint64_t filled = 0;
    for (;;) {
        const la_ssize_t got = archive_read_data(reader, transfer, sizeof transfer);
        if (got == 0)
            break;
        // More data than the entry declared is a decoder the audit cannot trust.
        if (got < 0 || static_cast<std::uint64_t>(got) > size - filled)
            return false;
        std::memcpy(buffer.get() + filled, transfer, static_cast<std::size_t>(got));
        filled += static_cast<std::uint64_t>(got);
    }
    if (filled != size)
        return false;

    // A second entry would mean the synthetic header was not the one we wrote.
    if (archive_read_next_header(reader, &entry) != ARCHIVE_EOF
        || archive_read_has_encrypted_entries(reader) != 0
        || archive_read_close(reader) != ARCHIVE_OK)
        return false;
    content = std::move(buffer);
    content_size = size;
    return true;
}

} // namespace

bool prepare_synthetic(int fd, const std::uint8_t* encoded, std::uint64_t n, std::uint64_t next_header_offset,
                       synthetic_parts& parts)
{
    if (n < 2 || n > max_seven_header_bytes || encoded[0] != seven_encoded_header_id)
        return false;

    // Only one folder, one pack stream and one unpack stream can be declared
    // as the single "metadata" file; anything after the StreamsInfo would be
    // dropped from the synthetic header and so escape the audit.
    seven_cursor cursor{encoded, n, 1};
    streams_summary summary;
    if (!sstreams(cursor, summary) || cursor.position != n)
        return false;
    if (summary.folder_count != 1 || summary.pack_stream_count != 1 || summary.folder_unpack_streams[0] != 1)
        return false;

    // Without a SubStreamsInfo an empty one is added, so the file list below
    // always finds exactly one unpack stream to give its one file.
    const std::uint64_t body = summary.has_substreams != 0 ? n : n + 2;
    if (body > max_seven_header_bytes - seven_synthetic_overhead)
        return false;
    const std::uint64_t size = body + seven_synthetic_overhead;
    malloc_bytes header = allocate(size);
    if (!header)
        return false;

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

    std::uint8_t signature[seven_signature_header_bytes];
    if (!read_exact_at(fd, signature, sizeof signature, 0))
        return false;
    if (next_header_offset > max_seven_packed_end - seven_signature_header_bytes)
        return false;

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
    return true;
}

bool write_synthetic(int fd, const synthetic_parts& parts, std::FILE* out, seven_transfer_buffer& transfer)
{
    if (parts.next_header_offset > max_seven_packed_end - seven_signature_header_bytes || !parts.header)
        return false;
    if (std::fwrite(parts.signature_header, 1, sizeof parts.signature_header, out) != sizeof parts.signature_header)
        return false;

    const std::uint64_t end = seven_signature_header_bytes + parts.next_header_offset;
    for (std::uint64_t offset = seven_signature_header_bytes; offset < end;) {
        const std::size_t chunk = end - offset < seven_transfer_bytes
            ? static_cast<std::size_t>(end - offset) : seven_transfer_bytes;
        if (!read_exact_at(fd, transfer, chunk, offset) || std::fwrite(transfer, 1, chunk, out) != chunk)
            return false;
        offset += chunk;
    }

    const std::size_t header_size = static_cast<std::size_t>(parts.header_size);
    if (std::fwrite(parts.header.get(), 1, header_size, out) != header_size)
        return false;
    return std::fflush(out) == 0 && lseek(fileno(out), 0, SEEK_SET) == 0;
}

bool decode_seven_metadata(int fd, const std::uint8_t* encoded, std::uint64_t n, std::uint64_t next_header_offset,
                           std::uint8_t*& decoded, std::uint64_t& decoded_size)
{
    synthetic_parts parts;
    if (!prepare_synthetic(fd, encoded, n, next_header_offset, parts))
        return false;

    // The system deletes the temporary file when it is closed, on every path.
    unique_file file(std::tmpfile());
    if (!file)
        return false;
    seven_transfer_buffer transfer;
    const bool written = write_synthetic(fd, parts, file.get(), transfer);
    parts.header.reset();

    malloc_bytes content;
    std::uint64_t content_size = 0;
    unique_reader reader(archive_read_new());
    if (!reader)
        return false;
    const bool read = written && read_single_entry(reader.get(), fileno(file.get()), transfer, content, content_size);
    // The reader still refers to the file's descriptor: free it first.
    reader.reset();
    file.reset();
    if (!read)
        return false;
    decoded = content.release();
    decoded_size = content_size;
    return true;
}

bool seven_metadata(int fd, std::uint64_t& declared_files)
{
    std::uint8_t signature[seven_signature_header_bytes];
    if (!read_exact_at(fd, signature, sizeof signature, 0))
        return false;
    const std::uint64_t next_header_offset = get_u64le(signature + at_next_header_offset);
    const std::uint64_t n = get_u64le(signature + at_next_header_size);
    if (n < 1 || n > max_seven_header_bytes)
        return false;
    // Compared before 32 is added, so the offset of the read cannot wrap.
    if (next_header_offset > max_seven_packed_end - seven_signature_header_bytes)
        return false;

    malloc_bytes next = allocate(n);
    if (!next || !read_exact_at(fd, next.get(), static_cast<std::size_t>(n),
                                seven_signature_header_bytes + next_header_offset))
        return false;

    std::uint64_t file_count = 0;
    if (next.get()[0] != seven_encoded_header_id) {
        if (!smetadata(next.get(), n, file_count))
            return false;
        declared_files = file_count;
        return true;
    }

    std::uint8_t* raw = nullptr;
    std::uint64_t decoded_size = 0;
    if (!decode_seven_metadata(fd, next.get(), n, next_header_offset, raw, decoded_size))
        return false;
    const malloc_bytes decoded(raw);
    if (!smetadata(decoded.get(), decoded_size, file_count))
        return false;
    declared_files = file_count;
    return true;
}
