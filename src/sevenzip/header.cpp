// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The audit of one plain 7-Zip header: its section structure, a kName
// property that gives every declared file exactly one non-empty, well-formed
// UTF-16 name free of backslashes, and every other file property held to the
// one reading that libarchive 3.6.2 gives it. Works on memory only;
// allocates nothing.
//
// The extraction reads the header again through libarchive, and libarchive
// does not skip a property by its declared size: it reads the content the
// property type implies and goes on wherever that content ends. Where the
// declared size and the content differ, the audit and libarchive would walk
// two different headers (names hidden in the difference are extracted
// without ever being audited). So every property libarchive interprets must
// declare exactly the size of its content, and the sections must come in the
// one order libarchive reads; whatever else a writer could mean is refused.

#include "common/decode_units.h"
#include "common/entry_names.h"
#include "sevenzip/parse.h"

namespace {

using enum fault_rule;

constexpr std::uint8_t id_end = seven_id::end;
constexpr std::uint8_t id_header = seven_id::header;
constexpr std::uint8_t id_main_streams_info = seven_id::main_streams_info;
constexpr std::uint8_t id_files_info = seven_id::files_info;
constexpr std::uint8_t property_empty_stream = seven_id::empty_stream;
constexpr std::uint8_t property_empty_file = seven_id::empty_file;
constexpr std::uint8_t property_anti = seven_id::anti;
constexpr std::uint8_t property_name = seven_id::name;
constexpr std::uint8_t property_ctime = seven_id::ctime;
constexpr std::uint8_t property_atime = seven_id::atime;
constexpr std::uint8_t property_mtime = seven_id::mtime;
constexpr std::uint8_t property_attributes = seven_id::attributes;

constexpr std::uint64_t min_name_property_bytes = 3; // inclusive: the External byte and one unit
constexpr std::uint8_t surrogate_mask = 0xFC;       // on the high byte of a unit
constexpr std::uint8_t high_surrogate = 0xD8;
constexpr std::uint8_t low_surrogate = 0xDC;

constexpr std::uint64_t time_bytes = 8;      // one FILETIME
constexpr std::uint64_t attribute_bytes = 4; // one attribute word
// The file type in the high half of an attribute word, as libarchive reads it
// (with or without the 0x8000 flag that marks the UNIX extension).
constexpr std::uint32_t type_mask = 0xF000;
constexpr std::uint32_t type_directory = 0x4000;
// FILE_ATTRIBUTE_DIRECTORY, in the low half.
constexpr std::uint32_t windows_directory = 0x0010;

[[nodiscard]] bool byte_remains(const seven_cursor& cursor)
{
    return cursor.position < cursor.size;
}

[[nodiscard]] std::uint64_t vector_bytes(std::uint64_t bits)
{
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

// Bit `index` of a vector stored most significant bit first.
[[nodiscard]] bool vector_bit(const std::uint8_t* vector, std::uint64_t index)
{
    return (vector[index / 8] & (0x80u >> (index % 8))) != 0;
}

[[nodiscard]] std::uint64_t vector_ones(const std::uint8_t* vector, std::uint64_t bits)
{
    std::uint64_t ones = 0;
    for (std::uint64_t i = 0; i < bits; ++i)
        ones += vector_bit(vector, i) ? 1 : 0;
    return ones;
}

// For the diagnostic pass: the name of record index, the units from start up
// to its terminator or the end of the property.
void note_name(std::uint64_t index, const std::uint8_t* data, std::uint64_t start, std::uint64_t size)
{
    if (!entry_names_kept() || start >= size)
        return;
    std::uint64_t end = start;
    while (size - end >= 2 && (data[end] != 0 || data[end + 1] != 0))
        end += 2;
    note_entry_name_utf16(index, data + start, static_cast<std::size_t>(end - start));
}

// Validates the data of a kName property: `size` bytes at `data`, already
// known to lie inside the header. A backslash is refused because a reader of
// the entries may turn it into a separator and change the path the policy
// later sees; lone surrogates are refused because they have no UTF-8 form,
// so the name the policy vets could differ from the name a reader produces.
// A rule that refuses one name names its record.
[[nodiscard]] fault valid_names(const std::uint8_t* data, std::uint64_t size, std::uint64_t file_count)
{
    // An even size would leave half a unit; 3 bytes cannot hold a character
    // and its terminator.
    if (size < min_name_property_bytes || size % 2 == 0)
        return refuse(seven_names_size);
    // Names kept in another stream would escape this audit (libarchive does
    // not even look at this byte: it reads the names in place).
    if (data[0] != 0)
        return refuse(seven_names_external);
    std::uint64_t name_start = 1;
    std::uint64_t names = 0;
    std::uint64_t j = 1;
    forget_entry_names();
    note_name(names, data, name_start, size);
    // size - j is even and at least 2 inside the loop: both bytes of a unit
    // are in the property.
    while (j < size) {
        const std::uint8_t low = data[j];
        const std::uint8_t high = data[j + 1];
        if (low == 0 && high == 0) {
            if (j == name_start)
                return refuse(seven_name_empty, names);
            ++names;
            if (names > file_count)
                return refuse(seven_names_extra, names - 1);
            j += 2;
            name_start = j;
            note_name(names, data, name_start, size);
            continue;
        }
        if (high == 0 && low == 0x5C)
            return refuse(seven_name_backslash, names);
        if ((high & surrogate_mask) == high_surrogate) {
            if (size - j < 4 || (data[j + 3] & surrogate_mask) != low_surrogate)
                return refuse(seven_name_surrogate, names);
            j += 4;
            continue;
        }
        if ((high & surrogate_mask) == low_surrogate)
            return refuse(seven_name_low_surrogate, names);
        j += 2;
    }
    // The last name must end with the property: no unterminated tail, which
    // libarchive would leave unread.
    if (name_start != size)
        return refuse(seven_names_unterminated, names);
    return names == file_count ? passed : refuse(seven_names_too_few, names);
}

// A time list (kCTime, kATime, kMTime): the all-defined byte, the defined
// vector when it is 0, the External byte, one FILETIME per defined file.
// libarchive reads exactly this and never looks at the declared size, so the
// size must be exactly this; with External set it would read an index and
// then the times in place anyway, so External must be 0.
[[nodiscard]] fault valid_times(const std::uint8_t* data, std::uint64_t size, std::uint64_t file_count)
{
    if (size < 1 || data[0] > 1)
        return refuse(seven_times_defined);
    std::uint64_t at = 1;
    std::uint64_t defined = file_count;
    if (data[0] == 0) {
        const std::uint64_t vector = vector_bytes(file_count);
        if (vector > size - at)
            return refuse(seven_times_vector);
        defined = vector_ones(data + at, file_count);
        at += vector;
    }
    if (at >= size || data[at] != 0)
        return refuse(seven_times_external);
    ++at;
    return size - at == defined * time_bytes ? passed : refuse(seven_times_size);
}

// What the file properties told the audit, as offsets into the header.
struct file_properties {
    seven_files files{};
    std::uint64_t empty_streams = 0; // records without a stream
    bool empty_stream_seen = false;
    bool empty_file_seen = false;
    bool anti_seen = false;
    bool names_seen = false;
    bool attributes_seen = false;
};

// Judges one file property of `size` bytes at the cursor (already known to
// fit) and notes what the records' kinds depend on.
[[nodiscard]] fault judge_property(const seven_cursor& cursor, std::uint8_t type, std::uint64_t size,
                                  file_properties& seen)
{
    const std::uint8_t* data = cursor.data + cursor.position;
    const std::uint64_t count = seen.files.count;
    switch (type) {
    case property_empty_stream:
        // libarchive reads one bit per file, whatever the size says, and
        // refuses a second vector.
        if (seen.empty_stream_seen || size != vector_bytes(count))
            return refuse(seven_empty_stream);
        seen.empty_stream_seen = true;
        seen.files.empty_stream = cursor.position;
        seen.empty_streams = vector_ones(data, count);
        return passed;
    case property_empty_file:
    case property_anti: {
        // One bit per record without a stream. libarchive skips either
        // vector by its size when no empty-stream vector came first (and
        // would read a later copy); here the empty-stream vector must come
        // first and mark at least one record.
        bool& vector_seen = type == property_empty_file ? seen.empty_file_seen : seen.anti_seen;
        if (vector_seen || !seen.empty_stream_seen || seen.empty_streams == 0
            || size != vector_bytes(seen.empty_streams))
            return refuse(type == property_empty_file ? seven_empty_file : seven_anti);
        vector_seen = true;
        if (type == property_empty_file) {
            seen.files.empty_file = cursor.position;
            return passed;
        }
        // An anti-item means "delete this path" to 7-Zip; libarchive creates
        // it as an empty file or directory. Neither is an entry to stage.
        return vector_ones(data, seen.empty_streams) == 0 ? passed : refuse(seven_anti);
    }
    case property_ctime:
    case property_atime:
    case property_mtime:
        return valid_times(data, size, count);
    case property_attributes:
        // libarchive takes the all-defined byte and the next byte together,
        // then a defined vector if the first was 0: in 7-Zip's layout that
        // vector precedes the External byte, so for a partial list the two
        // readers disagree on every attribute. Only the complete list, with
        // External 0, reads the same in both.
        if (seen.attributes_seen || size < 2 || data[0] != 1 || data[1] != 0
            || size - 2 != count * attribute_bytes)
            return refuse(seven_attributes);
        seen.attributes_seen = true;
        seen.files.attributes = cursor.position + 2;
        return passed;
    case property_name:
        // A second name list could give a reader names other than the
        // audited ones (libarchive refuses one too).
        if (seen.names_seen)
            return refuse(seven_names_twice);
        if (const fault names = valid_names(data, size, count); !names)
            return names;
        seen.names_seen = true;
        seen.files.names = cursor.position + 1;
        seen.files.names_bytes = size - 1;
        return passed;
    default:
        // kDummy, kStartPos, kComment and types without a meaning: libarchive
        // skips them by their size as this audit does.
        return passed;
    }
}

// A record's kind from the vectors must be the kind its attribute states:
// libarchive makes a record a directory when the vectors say so, whatever
// the attribute, but keeps an attribute's directory type on a record the
// vectors make a file; 7-Zip goes by the vectors alone. A type in the
// attribute must therefore agree with the vectors.
//
// A file record whose attribute has Unix permission bits and no type (as
// py7zr writes them) leaves libarchive's entry without a file type, which
// extraction stages as a regular file. Only when nothing else calls it a
// directory: with FILE_ATTRIBUTE_DIRECTORY set as well, a reader that goes by
// the Windows half would make a directory of what is staged as a file.
[[nodiscard]] fault kinds_agree(const std::uint8_t* header, const seven_files& files)
{
    std::uint64_t empty_before = 0;
    for (std::uint64_t i = 0; i < files.count; ++i) {
        const seven_record record = seven_record_at(header, files, i, empty_before);
        const std::uint32_t type = record.mode & type_mask;
        if (record.directory ? type != 0 && type != type_directory : type == type_directory)
            return refuse(seven_kind, i);
        const bool untyped = record.mode != 0 && type == 0;
        if (!record.directory && untyped && (record.windows & windows_directory) != 0)
            return refuse(seven_kind, i);
    }
    return passed;
}

// FilesInfo after its id: the count, then the file properties up to a type 0.
[[nodiscard]] fault read_files_info(seven_cursor& cursor, seven_files& files)
{
    file_properties seen;
    if (!snum(cursor, seen.files.count) || seen.files.count < 1 || seen.files.count > max_seven_items)
        return refuse(seven_files_count);
    for (;;) {
        std::uint8_t type = 0;
        if (!seven_take(cursor, type))
            return refuse(seven_files_truncated);
        if (type == 0)
            break;
        std::uint64_t size = 0;
        if (!snum(cursor, size) || size > cursor.size - cursor.position)
            return refuse(seven_property_size);
        if (const fault property = judge_property(cursor, type, size, seen); !property)
            return property;
        // The skip cannot fail after the size test above; it backs up
        // seven_property_size, so that the cursor never passes the header.
        if (!seven_skip(cursor, size))
            return refuse(seven_property_size);
        if (!byte_remains(cursor))
            return refuse(seven_property_last);
    }
    if (!seen.names_seen)
        return refuse(seven_names_missing);
    if (const fault kinds = kinds_agree(cursor.data, seen.files); !kinds)
        return kinds;
    files = seen.files;
    return passed;
}

} // namespace

seven_record seven_record_at(const std::uint8_t* header, const seven_files& files, std::uint64_t index,
                             std::uint64_t& empty_before)
{
    seven_record record{};
    if (files.attributes != 0) {
        const std::uint8_t* word = header + files.attributes + index * attribute_bytes;
        record.mode = static_cast<std::uint32_t>(word[2]) | static_cast<std::uint32_t>(word[3]) << 8;
        record.windows = static_cast<std::uint32_t>(word[0]) | static_cast<std::uint32_t>(word[1]) << 8;
    }
    const bool has_stream = files.empty_stream == 0 || !vector_bit(header + files.empty_stream, index);
    if (!has_stream) {
        record.directory = files.empty_file == 0 || !vector_bit(header + files.empty_file, empty_before);
        ++empty_before;
    }
    return record;
}

namespace {

// The audit, with the main StreamsInfo's summary (folder_count 0 when the
// header has none).
[[nodiscard]] fault audit(const std::uint8_t* header, std::uint64_t size, seven_files& files, streams_summary& summary)
{
    summary.folder_count = 0;
    summary.empty_unpack_size = 0;
    if (header == nullptr || size == 0 || header[0] != id_header)
        return refuse(seven_header_id);
    seven_cursor cursor{header, size, 1};
    std::uint8_t id = 0;
    if (!seven_take(cursor, id))
        return refuse(seven_header_truncated);
    // libarchive reads the sections in one order: archive properties, the
    // main StreamsInfo, FilesInfo, kEnd. Archive properties are refused
    // outright: libarchive reads their types and sizes but not their data,
    // so it would parse that data as the rest of the header (7-Zip writes
    // none). Additional streams, a second StreamsInfo or one after the files
    // are not read by libarchive at all.
    if (id == id_main_streams_info) {
        if (const fault streams = sstreams(cursor, summary); !streams)
            return streams;
        if (!seven_take(cursor, id))
            return refuse(seven_header_truncated);
    }
    if (id != id_files_info)
        return refuse(seven_files_id);
    if (const fault listed = read_files_info(cursor, files); !listed)
        return listed;
    // The closing kEnd must be the last byte: libarchive stops reading there.
    if (!seven_take(cursor, id))
        return refuse(seven_header_truncated);
    return id == id_end && cursor.position == cursor.size ? passed : refuse(seven_header_end);
}

// The units of an audited header: every folder holds exactly one file's
// stream, taken by the records with a stream in their order (libarchive's),
// or the archive is not recorded as independent.
void record_units(const std::uint8_t* header, const seven_files& files, const streams_summary& streams)
{
    forget_decode_units();
    if (streams.folder_count < 2 || files.count > max_entries || streams.empty_unpack_size != 0)
        return;
    for (std::uint64_t f = 0; f < streams.folder_count; ++f) {
        if (streams.folder_unpack_streams[f] != 1)
            return;
    }
    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < files.count; ++i) {
        const bool has_stream = files.empty_stream == 0 || !vector_bit(header + files.empty_stream, i);
        if (has_stream && next == streams.folder_count)
            return;
        independent_units.unit_of[i] = has_stream ? static_cast<std::uint32_t>(next++) : no_unit;
    }
    if (next != streams.folder_count)
        return;
    independent_units.entry_count = static_cast<std::size_t>(files.count);
    independent_units.unit_count = static_cast<std::size_t>(next);
    independent_units.decoder_bytes = streams.decoder_bytes;
    independent_units.independent = true;
}

} // namespace

fault seven_audit(const std::uint8_t* header, std::uint64_t size, seven_files& files)
{
    streams_summary summary; // filled by sstreams, not consulted here
    return audit(header, size, files, summary);
}

fault smetadata(const std::uint8_t* header, std::uint64_t size, std::uint64_t& file_count)
{
    forget_decode_units();
    seven_files files;
    streams_summary summary;
    if (const fault audited = audit(header, size, files, summary); !audited)
        return audited;
    file_count = files.count;
    record_units(header, files, summary);
    return passed;
}
