// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The RAR5 envelope walk: every header from just after the marker to the last
// byte of the file, header CRCs checked, fields and extra records judged, data
// areas skipped by arithmetic and never read.

#include "envelope/envelope_internal.h"

#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <zlib.h>

#include "common/checksum.h"
#include "common/entry_names.h"
#include "common/file_checks.h"
#include "common/little_endian.h"
#include "common/raw_name.h"
#include "envelope/window.h"

namespace {

using envelope_limits::max_file_headers;
static_assert(max_file_headers <= max_file_checks, "every file header has its record");
using envelope_limits::max_rar5_header_size;
using envelope_limits::max_rar5_unpacked_size;
using enum fault_rule;

constexpr std::uint64_t marker_bytes = 8;
constexpr std::size_t crc_bytes = 4;
// Header CRC32 and the longest Header size vint: enough to learn any header's size.
constexpr std::size_t probe_bytes = crc_bytes + max_vint_bytes; // inclusive
// The least that can hold a CRC, a one-byte Header size and one byte of header.
constexpr std::uint64_t min_header_room = 6;                    // inclusive

constexpr std::uint64_t main_header = 1;
constexpr std::uint64_t file_header = 2;
constexpr std::uint64_t end_header = 5;
constexpr std::uint64_t encryption_header = 4; // archive encryption: every later header is encrypted
// Every other type is refused: 3 (service header: comments, quick-open data,
// recovery records), 4 (archive encryption, refused by a rule of its own)
// and any value not defined.

// Header flags. Ignored: skip-if-unknown, depends-on-preceding-file,
// preserve-child and undefined bits; the walk refuses unknown headers anyway.
constexpr std::uint64_t header_has_extra = 0x0001;
constexpr std::uint64_t header_has_data = 0x0002;
constexpr std::uint64_t header_split_before = 0x0008;
constexpr std::uint64_t header_split_after = 0x0010;

// Archive flags. Ignored: solid, recovery record present, locked and
// undefined bits; none of them moves content outside this file.
constexpr std::uint64_t archive_volume = 0x0001;
constexpr std::uint64_t archive_volume_number = 0x0002;

// File flags. Ignored: undefined bits. The directory flag is noted for
// extraction, which otherwise sees only the mode libarchive reports; a
// directory is judged by the archive reader's entry rules like any other
// entry.
constexpr std::uint64_t file_directory = 0x0001;
constexpr std::uint64_t file_has_mtime = 0x0002;
constexpr std::uint64_t file_has_data_crc = 0x0004;
constexpr std::uint64_t file_size_unknown = 0x0008;
constexpr std::size_t mtime_bytes = 4;
constexpr std::size_t data_crc_bytes = 4;

// Extra area record types.
constexpr std::uint64_t main_record_locator = 1;  // the only one a main header may carry
constexpr std::uint64_t file_record_encryption = 1;
constexpr std::uint64_t file_record_hash = 2;
constexpr std::uint64_t file_record_time = 3;
constexpr std::uint64_t file_record_version = 4;
constexpr std::uint64_t file_record_redirection = 5; // symbolic, hard and junction links
constexpr std::uint64_t file_record_owner = 6;
// Service data (7) and undefined types are read by nobody.

// Fields of the records libarchive 3.6.2 parses. Bits not named here are
// read by neither libarchive nor this walk.
constexpr std::uint64_t locator_quick_open = 0x01; // a vint offset follows
constexpr std::uint64_t locator_recovery = 0x02;   // a vint offset follows
constexpr std::uint64_t hash_blake2sp = 0;          // the only hash type libarchive knows
constexpr std::size_t blake2sp_bytes = 32;
constexpr std::uint64_t time_unix = 0x01;           // 4-byte times, not 8-byte FILETIMEs
constexpr std::uint64_t time_mtime = 0x02;
constexpr std::uint64_t time_ctime = 0x04;
constexpr std::uint64_t time_atime = 0x08;
constexpr std::uint64_t time_unix_nanoseconds = 0x10;
constexpr std::size_t unix_time_bytes = 4;
constexpr std::size_t file_time_bytes = 8;
constexpr std::size_t nanoseconds_bytes = 4;        // libarchive reads one such field, however many times
constexpr std::uint64_t owner_user_name = 0x01;     // a length and the name follow
constexpr std::uint64_t owner_group_name = 0x02;
constexpr std::uint64_t owner_uid = 0x04;           // a vint follows
constexpr std::uint64_t owner_gid = 0x08;
// libarchive counts an owner name's length field as one byte, however long
// its vint, so only names of at most 127 bytes in a one-byte length read alike.
constexpr std::uint8_t one_byte_vint_limit = 0x80;  // exclusive

[[nodiscard]] bool record_allowed(std::uint64_t header_type, std::uint64_t record_type)
{
    switch (header_type) {
    case main_header:
        return record_type == main_record_locator;
    case file_header:
        // An encrypted file or a link is refused; hash, time, version, owner,
        // service data and undefined records do not change what is unpacked.
        return record_type != file_record_encryption && record_type != file_record_redirection;
    default:
        // The end of archive header carries no records.
        return false;
    }
}

// Skips bytes at position without reading them, if they lie before the limit.
[[nodiscard]] bool skip(std::span<const std::uint8_t> header, std::size_t& position, std::size_t bytes)
{
    if (bytes > header.size() - position)
        return false;
    position += bytes;
    return true;
}

// The file header's own fields from position up to the extra area at extra.
// check receives the unpacked size and the Data CRC32, when there is one;
// the diagnostic pass notes the name as the entry's.
[[nodiscard]] fault judge_file_fields(std::span<const std::uint8_t> header, std::size_t& position, std::size_t extra,
                                     file_check& check, std::uint64_t entry)
{
    std::uint64_t file_flags = 0;
    std::uint64_t unpacked_size = 0;
    std::uint64_t ignored = 0;
    if (!vint(header, position, file_flags) || !vint(header, position, unpacked_size)
        || !vint(header, position, ignored)) // attributes
        return refuse(rar5_file_vints);
    // An unknown or excessive size would let one entry grow without the
    // limits that extraction applies to declared sizes.
    if ((file_flags & file_size_unknown) != 0)
        return refuse(rar5_size_unknown);
    if (unpacked_size > max_rar5_unpacked_size)
        return refuse(rar5_unpacked_size);
    if ((file_flags & file_has_mtime) != 0 && !skip(header, position, mtime_bytes))
        return refuse(rar5_mtime);
    check = file_check{};
    check.unpacked_size = unpacked_size;
    check.directory = (file_flags & file_directory) != 0;
    if ((file_flags & file_has_data_crc) != 0) {
        const std::size_t crc_at = position;
        if (!skip(header, position, data_crc_bytes))
            return refuse(rar5_data_crc);
        check.crc = le32(header.data() + crc_at);
        check.has_crc = true;
    }
    std::uint64_t name_length = 0;
    if (!vint(header, position, ignored)       // compression information
        || !vint(header, position, ignored)    // host OS
        || !vint(header, position, name_length))
        return refuse(rar5_name_vints);
    if (position > extra || name_length > extra - position)
        return refuse(rar5_name_length);
    note_entry_name(entry, header.data() + position, static_cast<std::size_t>(name_length));
    if (const fault name = safe_raw_name(header.data() + position, name_length); !name)
        return name;
    position += static_cast<std::size_t>(name_length);
    return passed;
}

// libarchive 3.6.2 does not move from one extra record to the next by the
// record's Size: it parses each record's content and goes on where that
// content ends, and after a record it does not parse (service data, an
// undefined type) it skips the rest of the extra area. The main header's
// area it leaves after its first record, going on there with the next
// header. So where a Size says other than the content, libarchive reads
// other records (or another header) than this walk judged. Each record must
// therefore be exactly what libarchive consumes of it.

// Skips a vint inside the record's data.
[[nodiscard]] bool skip_vint(std::span<const std::uint8_t> data, std::size_t& position)
{
    std::uint64_t ignored = 0;
    return vint(data, position, ignored);
}

// An owner name: a one-byte length and that many bytes.
[[nodiscard]] bool skip_owner_name(std::span<const std::uint8_t> data, std::size_t& position)
{
    if (position >= data.size() || data[position] >= one_byte_vint_limit)
        return false;
    const std::size_t length = data[position];
    ++position;
    return skip(data, position, length);
}

// True when libarchive's parser of this record type, started on data (the
// record after its Type), stops exactly at its end. last tells whether the
// record ends the extra area.
[[nodiscard]] bool parsed_exactly(std::uint64_t header_type, std::uint64_t record_type,
                                  std::span<const std::uint8_t> data, bool last)
{
    std::size_t position = 0;
    std::uint64_t flags = 0;
    if (header_type == main_header) {
        // Locator: flags, then the offsets they announce; and only one record,
        // since libarchive reads no second.
        if (!last || !vint(data, position, flags))
            return false;
        if ((flags & locator_quick_open) != 0 && !skip_vint(data, position))
            return false;
        if ((flags & locator_recovery) != 0 && !skip_vint(data, position))
            return false;
        return position == data.size();
    }
    switch (record_type) {
    case file_record_hash:
        // Any other hash type libarchive refuses; BLAKE2sp is 32 bytes.
        if (!vint(data, position, flags) || flags != hash_blake2sp)
            return false;
        return data.size() - position == blake2sp_bytes;
    case file_record_time: {
        if (!vint(data, position, flags))
            return false;
        const std::size_t one = (flags & time_unix) != 0 ? unix_time_bytes : file_time_bytes;
        std::size_t wanted = 0;
        for (const std::uint64_t bit : {time_mtime, time_ctime, time_atime})
            wanted += (flags & bit) != 0 ? one : 0;
        wanted += (flags & time_unix_nanoseconds) != 0 ? nanoseconds_bytes : 0;
        return data.size() - position == wanted;
    }
    case file_record_version:
        // Flags and version number; libarchive appends ";version" to the name.
        return skip_vint(data, position) && skip_vint(data, position) && position == data.size();
    case file_record_owner:
        if (!vint(data, position, flags))
            return false;
        if ((flags & owner_user_name) != 0 && !skip_owner_name(data, position))
            return false;
        if ((flags & owner_group_name) != 0 && !skip_owner_name(data, position))
            return false;
        if ((flags & owner_uid) != 0 && !skip_vint(data, position))
            return false;
        if ((flags & owner_gid) != 0 && !skip_vint(data, position))
            return false;
        return position == data.size();
    default:
        // Service data and undefined types: libarchive skips the rest of the
        // area, so nothing may follow that this walk would judge alone.
        return last;
    }
}

// parsed_exactly, refused by the rule of the record's type.
[[nodiscard]] fault record_exact(std::uint64_t header_type, std::uint64_t record_type,
                                 std::span<const std::uint8_t> data, bool last)
{
    if (parsed_exactly(header_type, record_type, data, last))
        return passed;
    if (header_type == main_header)
        return refuse(rar5_locator);
    switch (record_type) {
    case file_record_hash:
        return refuse(rar5_hash);
    case file_record_time:
        return refuse(rar5_time);
    case file_record_version:
        return refuse(rar5_version);
    case file_record_owner:
        return refuse(rar5_owner);
    default:
        return refuse(rar5_record_not_last);
    }
}

// Walks the extra area from its start to the end of the header: records of
// at least one byte each whose Type lies inside the record, tiling the area
// exactly, each of a type this header may carry and each exactly the
// content libarchive reads of it.
[[nodiscard]] fault judge_records(std::span<const std::uint8_t> header, std::size_t position, std::uint64_t header_type)
{
    while (position < header.size()) {
        std::uint64_t record_size = 0;
        if (!vint(header, position, record_size) || record_size < 1)
            return refuse(rar5_record_size);
        if (record_size > header.size() - position)
            return refuse(rar5_record_overrun);
        const std::size_t record_end = position + static_cast<std::size_t>(record_size);
        std::uint64_t record_type = 0;
        if (!vint(header.first(record_end), position, record_type))
            return refuse(rar5_record_type);
        if (!record_allowed(header_type, record_type))
            return refuse(header_type == file_header && record_type == file_record_encryption ? rar5_file_encrypted
                                                                                             : rar5_record_kind);
        if (const fault exact = record_exact(header_type, record_type, header.subspan(position, record_end - position),
                                             record_end == header.size());
            !exact)
            return exact;
        position = record_end;
    }
    return passed;
}

// Judges one CRC-checked header of total length header.size(), whose common
// fields start at position. On true, data holds the length of the data area
// that follows and end tells whether this was the end of archive header;
// file_headers has been advanced past a file header.
// A rule that refuses a file header names its entry.
[[nodiscard]] fault judge_header(std::span<const std::uint8_t> header, std::size_t position,
                                 std::uint64_t& file_headers, std::uint64_t& data, bool& end)
{
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t extra_size = 0;
    std::uint64_t data_size = 0;
    if (!vint(header, position, type) || !vint(header, position, flags))
        return refuse(rar5_common_fields);
    const std::uint64_t entry = type == file_header ? file_headers : no_entry;
    if ((flags & header_has_extra) != 0 && !vint(header, position, extra_size))
        return refuse(rar5_extra_size_vint, entry);
    if ((flags & header_has_data) != 0 && !vint(header, position, data_size))
        return refuse(rar5_data_size_vint, entry);
    if ((flags & (header_split_before | header_split_after)) != 0)
        return refuse(rar5_split, entry);
    if (extra_size > header.size() - position)
        return refuse(rar5_extra_size, entry);
    const std::size_t extra = header.size() - static_cast<std::size_t>(extra_size);

    std::uint64_t value = 0;
    switch (type) {
    case main_header:
        // libarchive 3.6.2 reads no Data size in a main archive header: it
        // would take that vint for the Archive flags and go on one field off.
        if ((flags & header_has_data) != 0)
            return refuse(rar5_main_data);
        if (!vint(header, position, value) || (value & (archive_volume | archive_volume_number)) != 0)
            return refuse(rar5_archive_flags);
        end = false;
        break;
    case file_header:
        if (file_headers >= max_file_headers)
            return refuse(rar5_file_count, entry);
        ++file_headers;
        if (const fault fields = judge_file_fields(header, position, extra, file_checks[file_headers - 1], entry);
            !fields)
            return at_entry(fields, entry);
        file_check_count = static_cast<std::size_t>(file_headers);
        end = false;
        break;
    case end_header:
        // Non-zero flags mark a volume that is not the last.
        if (!vint(header, position, value) || value != 0)
            return refuse(rar5_end_flags);
        if (data_size != 0)
            return refuse(rar5_end_data);
        end = true;
        break;
    case encryption_header:
        return refuse(rar5_encrypted_headers);
    default:
        return refuse(rar5_header_type);
    }
    // Bytes between the fields and the extra area would be read by nobody here
    // and possibly by somebody else.
    if (position != extra)
        return refuse(rar5_fields_gap, entry);
    if (extra_size != 0) {
        if (const fault records = judge_records(header, extra, type); !records)
            return at_entry(records, entry);
    }
    data = data_size;
    return passed;
}

} // namespace

fault walk_rar5(int fd, std::uint64_t size)
{
    snapshot_window snapshot(fd, size, probe_bytes + max_rar5_header_size);
    std::uint64_t position = marker_bytes;
    std::uint64_t file_headers = 0;
    file_check_count = 0;
    forget_entry_names();
    while (position < size) {
        const std::uint64_t left = size - position;
        if (left < min_header_room)
            return refuse(rar5_truncated);
        std::uint8_t probe[probe_bytes];
        const std::size_t probed = left < probe_bytes ? static_cast<std::size_t>(left) : probe_bytes;
        if (!snapshot.read(probe, probed, position))
            return refuse(envelope_read);
        std::size_t common = crc_bytes;
        std::uint64_t header_size = 0;
        if (!vint(std::span<const std::uint8_t>(probe, probed), common, header_size))
            return refuse(rar5_header_size_vint);
        if (header_size < 1 || header_size > max_rar5_header_size || header_size > left - common)
            return refuse(rar5_header_size);
        const std::size_t total = common + static_cast<std::size_t>(header_size);

        // The one header buffer of the walk, bounded by Header size's limit
        // plus at most 14 bytes, and released when this iteration ends.
        const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[total]);
        if (!buffer)
            return refuse(rar5_memory);
        if (!snapshot.read(buffer.get(), total, position))
            return refuse(envelope_read);
        // The size that bounded the buffer must be the one the CRC covers.
        if (std::memcmp(buffer.get(), probe, common) != 0)
            return refuse(rar5_size_changed);
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), buffer.get() + crc_bytes, static_cast<uInt>(total - crc_bytes));
        if (!checksum_matches(le32(buffer.get()), static_cast<std::uint32_t>(crc)))
            return refuse(rar5_header_crc);

        std::uint64_t data = 0;
        bool end = false;
        const std::uint64_t before = file_headers;
        if (const fault judged = judge_header(std::span<const std::uint8_t>(buffer.get(), total), common, file_headers,
                                              data, end);
            !judged)
            return judged;
        if (data > left - total)
            return refuse(rar5_data_overrun, file_headers != before ? before : no_entry);
        position += total + data;
        if (end) {
            if (position != size)
                return refuse(rar5_end_not_last);
            return file_headers >= 1 ? passed : refuse(rar5_no_files);
        }
    }
    // The file ended without an end of archive header.
    return refuse(rar5_no_end);
}
