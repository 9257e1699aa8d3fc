// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The proof that our own checks judge what libarchive extracts. For any
// 7-Zip snapshot that the run's judgement (envelope, then names) accepts,
// libarchive 3.6.2's entries must be the audited records, in order: the same
// path (the audited name, with the '/' libarchive appends to a directory, up
// to canonical equivalence: libarchive composes the names it converts from
// UTF-16, and the registry's keys do not tell canonical equivalents apart),
// the same kind, the size its streams give the record (read here from the
// header as libarchive reads it), and data whose CRC-32 is the record's
// digest when it has one. For any RAR5 or RAR4 snapshot the envelope walk
// accepts, the file headers read here must be the walk's own records (count,
// unpacked sizes, CRCs, directory flags), and libarchive's entries must be
// those headers, in order: under their raw names (RAR5 with the ";N" that
// libarchive appends for a file version record; RAR4 unless the name carries
// its encoded Unicode form, which libarchive decodes), of the kind their host
// system's attributes give, and declaring the walk's unpacked size. Every
// entry's data is read as extraction reads it, and a stored RAR file's data
// must be its data area byte for byte.
// Where the run would refuse (libarchive fails an entry header or its data,
// a kind that is neither file nor directory, a size beyond the limits or
// other than the walk's, data of another length or, with checksums checked,
// another CRC than the walk's, fewer entries than were judged: the
// end-of-run count) the comparison stops there; anything else aborts.

#include <archive.h>
#include <algorithm>
#include <archive_entry.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "common/checksum.h"
#include "common/crc32.h"
#include "common/file_checks.h"
#include "common/little_endian.h"
#include "common/read_exact.h"
#include "common/seven_format.h"
#include "common/signatures.h"
#include "driver/run.h"
#include "envelope/envelope_internal.h"
#include "extract/extract.h"
#include "sevenzip/parse.h"
#include "sevenzip/sevenzip.h"

#include "confined.h"
#include "sound_checksums_mutator.h"
#include "true_checksums.h"

namespace {

constexpr std::uint8_t id_encoded_header = seven_id::encoded_header;
constexpr std::size_t signature_header_bytes = seven_signature_header_bytes;

struct audited_entry {
    std::string path;
    unsigned type; // what archive_entry_filetype must say
    bool link_or_file; // a link type: libarchive gives a link, or a file when the target is empty
    bool named = true;  // path is the name libarchive must give
    // The size libarchive must declare (7-Zip: when sized), and the CRC-32
    // of the data (RAR: the header's; 7-Zip: the record's digest).
    std::uint64_t size = 0;
    bool sized = true;
    bool has_crc = false;
    std::uint32_t crc = 0;
    bool directory_flag = false; // RAR: the header's directory flag
    // RAR: where a stored file's data lies.
    bool stored = false;
    std::size_t data_at = 0;
    std::uint64_t data_size = 0;
};

// A 7-Zip unpack stream as libarchive 3.6.2 reads it from the streams of a
// header: its size and, when the header defines one, its CRC-32.
struct seven_stream {
    std::uint64_t size = 0;
    bool has_digest = false;
    std::uint32_t digest = 0;
};

bool take_id(seven_cursor& c, std::uint8_t& id)
{
    return seven_take(c, id);
}

// A digest list of n entries: a defined-all byte or a vector, then the
// defined values.
bool read_digests(seven_cursor& c, std::uint64_t n, std::vector<std::pair<bool, std::uint32_t>>& out)
{
    out.assign(n, {true, 0});
    std::uint8_t all = 0;
    if (n == 0 || !seven_take(c, all))
        return false;
    if (all == 0) {
        std::uint8_t bits = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i % 8 == 0 && !seven_take(c, bits))
                return false;
            out[i].first = (bits & (0x80u >> (i % 8))) != 0;
        }
    }
    for (auto& [defined, value] : out) {
        if (!defined)
            continue;
        if (c.size - c.position < 4 || c.position > c.size)
            return false;
        value = le32(c.data + c.position);
        c.position += 4;
    }
    return true;
}

// The unpack streams of a header, in order, as libarchive 3.6.2's
// read_Header and read_StreamsInfo take them: the archive properties with
// their sizes read and their bytes not skipped, PackInfo, the folders (a
// folder's size is that of its last output stream that no bind pair
// consumes), and SubStreamsInfo, where a stream's size is its folder's less
// the sizes before it (wrapping as libarchive's unsigned subtraction wraps)
// and a folder of one stream with a digest keeps that digest. False where
// the header does not read so, in which case nothing is compared.
bool seven_streams_of(const std::uint8_t* header, std::uint64_t size, std::vector<seven_stream>& streams)
{
    seven_cursor c{header, size, 0};
    std::uint8_t id = 0;
    std::uint64_t n = 0;
    if (!take_id(c, id) || id != seven_id::header || !take_id(c, id))
        return false;
    if (id == seven_id::archive_properties) {
        for (;;) {
            if (!take_id(c, id))
                return false;
            if (id == 0)
                break;
            if (!snum(c, n))
                return false;
        }
        if (!take_id(c, id))
            return false;
    }
    streams.clear();
    if (id != seven_id::main_streams_info)
        return true; // no streams: every record must be an empty one
    if (!take_id(c, id))
        return false;
    std::uint64_t pack_streams = 0;
    if (id == seven_id::pack_info) {
        std::vector<std::pair<bool, std::uint32_t>> ignored;
        if (!snum(c, n) || !snum(c, pack_streams) || pack_streams == 0 || pack_streams > max_seven_items
            || !take_id(c, id))
            return false;
        if (id == seven_id::size) {
            for (std::uint64_t i = 0; i < pack_streams; ++i) {
                if (!snum(c, n))
                    return false;
            }
            if (!take_id(c, id))
                return false;
            if (id == seven_id::crc && (!read_digests(c, pack_streams, ignored) || !take_id(c, id)))
                return false;
        }
        if (id != seven_id::end || !take_id(c, id))
            return false;
    }
    struct folder {
        std::uint64_t size = 0;
        bool has_digest = false;
        std::uint32_t digest = 0;
        std::uint64_t streams = 1;
    };
    std::vector<folder> folders;
    if (id == seven_id::unpack_info) {
        std::uint64_t count = 0;
        std::uint8_t external = 0;
        if (!take_id(c, id) || id != seven_id::folder || !snum(c, count) || count > max_seven_items
            || !seven_take(c, external) || external != 0)
            return false;
        folders.resize(count);
        std::vector<std::vector<std::uint64_t>> bound(count); // out indexes bind pairs consume
        std::vector<std::uint64_t> outs(count);
        for (std::uint64_t f = 0; f < count; ++f) {
            std::uint64_t coders = 0, ins = 0;
            if (!snum(c, coders) || coders > 4)
                return false;
            for (std::uint64_t k = 0; k < coders; ++k) {
                std::uint8_t flags = 0;
                std::uint64_t in = 1, out = 1;
                if (!seven_take(c, flags) || (flags & 0x80) != 0 || !seven_skip(c, flags & 0x0F))
                    return false;
                if ((flags & 0x10) != 0 && (!snum(c, in) || !snum(c, out) || in > 100'000'000 || out > 100'000'000))
                    return false;
                if ((flags & 0x20) != 0 && (!snum(c, n) || !seven_skip(c, n)))
                    return false;
                ins += in;
                outs[f] += out;
            }
            if (outs[f] == 0 || ins < outs[f] - 1)
                return false;
            for (std::uint64_t k = 0; k + 1 < outs[f]; ++k) {
                std::uint64_t in_index = 0, out_index = 0;
                if (!snum(c, in_index) || !snum(c, out_index))
                    return false;
                bound[f].push_back(out_index);
            }
            const std::uint64_t packed = ins - (outs[f] - 1);
            for (std::uint64_t k = 0; packed > 1 && k < packed; ++k) {
                if (!snum(c, n))
                    return false;
            }
        }
        if (!take_id(c, id) || id != seven_id::coders_unpack_size)
            return false;
        for (std::uint64_t f = 0; f < count; ++f) {
            std::vector<std::uint64_t> sizes(outs[f]);
            for (auto& out_size : sizes) {
                if (!snum(c, out_size))
                    return false;
            }
            for (std::uint64_t k = outs[f]; k-- > 0;) {
                if (std::find(bound[f].begin(), bound[f].end(), k) == bound[f].end()) {
                    folders[f].size = sizes[k];
                    break;
                }
            }
        }
        if (!take_id(c, id))
            return false;
        if (id == seven_id::crc) {
            std::vector<std::pair<bool, std::uint32_t>> digests;
            if (!read_digests(c, count, digests) || !take_id(c, id))
                return false;
            for (std::uint64_t f = 0; f < count; ++f)
                std::tie(folders[f].has_digest, folders[f].digest) = digests[f];
        }
        if (id != seven_id::end || !take_id(c, id))
            return false;
    }
    if (id != seven_id::substreams_info)
        return id == seven_id::end; // no SubStreamsInfo: libarchive counts no stream
    if (!take_id(c, id))
        return false;
    if (id == seven_id::num_unpack_stream) {
        for (folder& f : folders) {
            if (!snum(c, f.streams) || f.streams > max_seven_items)
                return false;
        }
        if (!take_id(c, id))
            return false;
    }
    for (const folder& f : folders) {
        if (f.streams == 0)
            continue;
        std::uint64_t sum = 0;
        for (std::uint64_t k = 1; id == seven_id::size && k < f.streams; ++k) {
            seven_stream one;
            if (!snum(c, one.size))
                return false;
            sum += one.size;
            streams.push_back(one);
        }
        seven_stream last;
        last.size = f.size - sum;
        streams.push_back(last);
    }
    if (id == seven_id::size && !take_id(c, id))
        return false;
    if (id == seven_id::crc) {
        std::uint64_t wanted = 0;
        for (const folder& f : folders)
            wanted += f.streams != 1 || !f.has_digest ? f.streams : 0;
        std::vector<std::pair<bool, std::uint32_t>> digests;
        if (!read_digests(c, wanted, digests) || !take_id(c, id))
            return false;
        std::size_t at = 0, from = 0;
        for (const folder& f : folders) {
            if (f.streams == 1 && f.has_digest) {
                streams[at].has_digest = true;
                streams[at].digest = f.digest;
                ++at;
                continue;
            }
            for (std::uint64_t k = 0; k < f.streams; ++k, ++at, ++from)
                std::tie(streams[at].has_digest, streams[at].digest) = digests[from];
        }
    }
    return id == seven_id::end && take_id(c, id) && id == seven_id::end;
}

// The kind a RAR file header's attributes give on its host system: DOS,
// OS/2 and Windows (RAR4 hosts 0 to 2, RAR5 host 0) have a directory bit
// and nothing else; the Unix-like hosts store a whole st_mode.
unsigned rar_kind(bool windows_like, std::uint64_t attributes)
{
    if (windows_like)
        return (attributes & 0x10) != 0 ? AE_IFDIR : AE_IFREG;
    return static_cast<unsigned>(attributes) & AE_IFMT;
}

// UTF-16LE units of an audited name (surrogates come in pairs) as UTF-8.
std::string utf8_of(const std::uint8_t* units, std::uint64_t bytes)
{
    std::string out;
    for (std::uint64_t j = 0; j < bytes; j += 2) {
        std::uint32_t c = units[j] | (static_cast<std::uint32_t>(units[j + 1]) << 8);
        if (c >= 0xD800 && c <= 0xDBFF) {
            const std::uint32_t low = units[j + 2] | (static_cast<std::uint32_t>(units[j + 3]) << 8);
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            j += 2;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The audited records of a header of size bytes that seven_audit accepted,
// each with its stream's size and digest where the streams read.
std::vector<audited_entry> listing(const std::uint8_t* header, std::uint64_t size, const seven_files& files)
{
    std::vector<audited_entry> out;
    std::vector<seven_stream> streams;
    const bool sized = seven_streams_of(header, size, streams);
    std::size_t stream = 0;
    std::uint64_t at = files.names;
    std::uint64_t empty_before = 0;
    for (std::uint64_t i = 0; i < files.count; ++i) {
        std::uint64_t end = at;
        while (header[end] != 0 || header[end + 1] != 0)
            end += 2;
        audited_entry e;
        e.path = utf8_of(header + at, end - at);
        at = end + 2;
        const bool has_stream = files.empty_stream == 0 || (header[files.empty_stream + i / 8] & (0x80u >> (i % 8))) == 0;
        const seven_record r = seven_record_at(header, files, i, empty_before);
        e.link_or_file = false;
        e.sized = sized && (!has_stream || stream < streams.size());
        if (e.sized && has_stream) {
            e.size = streams[stream].size;
            e.has_crc = streams[stream].has_digest;
            e.crc = streams[stream].digest;
            ++stream;
        }
        if (r.directory) {
            e.type = AE_IFDIR;
            if (e.path.back() != '/')
                e.path += '/';
        } else if (r.mode == 0) {
            e.type = AE_IFREG;
        } else {
            e.type = r.mode & AE_IFMT;
            e.link_or_file = e.type == AE_IFLNK;
        }
        out.push_back(e);
    }
    return out;
}

// The audited records of the snapshot's header, plain or decoded; false when
// the audit refuses it.
bool audited(int fd, std::vector<audited_entry>& entries)
{
    std::uint8_t start[signature_header_bytes];
    if (!read_exact_at(fd, start, sizeof start, 0))
        return false;
    const std::uint64_t offset = le64(start + seven_at_next_header_offset);
    const std::uint64_t n = le64(start + seven_at_next_header_size);
    if (n == 0 || n > max_seven_header_bytes)
        return false;
    std::unique_ptr<std::uint8_t[]> next(new std::uint8_t[n]);
    if (!read_exact_at(fd, next.get(), n, signature_header_bytes + offset))
        return false;
    seven_files files;
    if (next[0] != id_encoded_header) {
        if (!seven_audit(next.get(), n, files))
            return false;
        entries = listing(next.get(), n, files);
        return true;
    }
    std::uint8_t* decoded = nullptr;
    std::uint64_t decoded_size = 0;
    if (!decode_seven_metadata(fd, start, next.get(), n, decoded, decoded_size))
        return false;
    const bool ok = static_cast<bool>(seven_audit(decoded, decoded_size, files));
    if (ok)
        entries = listing(decoded, decoded_size, files);
    std::free(decoded);
    return ok;
}

// The file headers of a RAR5 snapshot the envelope walk accepted, which the
// walk has proved well formed: each name with the suffixes of its version
// records.
std::vector<audited_entry> rar5_listing(const std::uint8_t* data, std::size_t size)
{
    std::vector<audited_entry> out;
    std::size_t at = sizeof rar5_marker;
    while (at < size) {
        std::span<const std::uint8_t> rest(data + at, size - at);
        std::size_t p = 4;
        std::uint64_t header_size = 0;
        if (!vint(rest, p, header_size))
            std::abort();
        const std::span<const std::uint8_t> h = rest.first(p + header_size);
        std::uint64_t type = 0, flags = 0, extra = 0, data_size = 0, v = 0;
        if (!vint(h, p, type) || !vint(h, p, flags) || ((flags & 1) != 0 && !vint(h, p, extra))
            || ((flags & 2) != 0 && !vint(h, p, data_size)))
            std::abort();
        if (type == 2) {
            std::uint64_t file_flags = 0, name_length = 0, unpacked = 0, attributes = 0, compression = 0, host = 0;
            if (!vint(h, p, file_flags) || !vint(h, p, unpacked) || !vint(h, p, attributes))
                std::abort();
            p += (file_flags & 2) != 0 ? 4 : 0;
            audited_entry e;
            e.has_crc = (file_flags & 4) != 0;
            e.crc = e.has_crc ? le32(h.data() + p) : 0;
            e.directory_flag = (file_flags & 1) != 0;
            p += e.has_crc ? 4 : 0;
            if (!vint(h, p, compression) || !vint(h, p, host) || !vint(h, p, name_length))
                std::abort();
            e.path.assign(reinterpret_cast<const char*>(h.data() + p), name_length);
            e.type = rar_kind(host == 0, attributes);
            e.link_or_file = false;
            e.size = unpacked;
            e.stored = ((compression >> 7) & 7) == 0;
            e.data_at = at + h.size();
            e.data_size = data_size;
            for (std::size_t q = h.size() - extra; q < h.size();) {
                std::uint64_t record_size = 0, record_type = 0;
                if (!vint(h, q, record_size))
                    std::abort();
                const std::size_t end = q + record_size;
                if (!vint(h, q, record_type))
                    std::abort();
                std::uint64_t version = 0;
                if (record_type == 4 && (!vint(h, q, v) || !vint(h, q, version)))
                    std::abort();
                if (record_type == 4)
                    e.path += ";" + std::to_string(version);
                q = end;
            }
            out.push_back(e);
        }
        at += h.size() + data_size;
        if (type == 5)
            break;
    }
    return out;
}

// The file headers of a RAR4 snapshot the envelope walk accepted: after the
// marker, blocks of HEAD_CRC, HEAD_TYPE, HEAD_FLAGS, HEAD_SIZE and, with the
// long-block flag, ADD_SIZE bytes of data after the header; a FILE_HEAD's
// fields and name follow its first seven bytes (with the high halves of both
// sizes first when flag 0x0100 is set). False where a header does not read
// as the walk read it, so that nothing is compared.
bool rar4_listing(const std::uint8_t* data, std::size_t size, std::vector<audited_entry>& out)
{
    constexpr std::size_t marker = 7;
    std::size_t at = marker;
    while (at + 7 <= size) {
        const std::uint8_t* b = data + at;
        const unsigned type = b[2];
        const unsigned flags = b[3] | (b[4] << 8);
        const std::size_t head = b[5] | (b[6] << 8);
        if (head < 7 || head > size - at)
            return false;
        std::uint64_t added = 0;
        if (type == 0x74) {
            const bool large = (flags & 0x0100) != 0;
            const std::size_t name_at = large ? 40 : 32;
            if (head < name_at)
                return false;
            const std::uint64_t packed = le32(b + 7) | (large ? std::uint64_t{le32(b + 32)} << 32 : 0);
            const std::uint64_t unpacked = le32(b + 11) | (large ? std::uint64_t{le32(b + 36)} << 32 : 0);
            const std::size_t name_size = b[26] | (b[27] << 8);
            if (name_size > head - name_at)
                return false;
            audited_entry e;
            e.path.assign(reinterpret_cast<const char*>(b + name_at), name_size);
            e.named = (flags & 0x0200) == 0;
            e.has_crc = true;
            e.crc = le32(b + 16);
            e.directory_flag = (flags & 0x00E0) == 0x00E0;
            e.type = rar_kind(b[15] <= 2, le32(b + 28));
            e.link_or_file = false;
            e.size = unpacked;
            e.stored = b[25] == 0x30;
            e.data_at = at + head;
            e.data_size = packed;
            out.push_back(e);
            added = packed;
        } else if ((flags & 0x8000) != 0) {
            if (head < 11)
                return false;
            added = le32(b + 7);
        }
        if (added > size - at - head)
            return false;
        at += head + static_cast<std::size_t>(added);
        if (type == 0x7B)
            break;
    }
    return true;
}

// NFD of a UTF-8 string, or an empty result when it is not valid UTF-8.
std::u16string decomposed(const std::string& utf8)
{
    UErrorCode status = U_ZERO_ERROR;
    std::u16string units(utf8.size() + 1, u'\0');
    std::int32_t n = 0;
    u_strFromUTF8(units.data(), static_cast<std::int32_t>(units.size()), &n, utf8.data(),
                  static_cast<std::int32_t>(utf8.size()), &status);
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status))
        return {};
    std::u16string out(static_cast<std::size_t>(n) * 4 + 4, u'\0');
    const std::int32_t m = unorm2_normalize(nfd, units.data(), n, out.data(), static_cast<std::int32_t>(out.size()),
                                            &status);
    if (U_FAILURE(status))
        return {};
    out.resize(static_cast<std::size_t>(m));
    return out;
}

struct reader_free {
    void operator()(archive* a) const { archive_read_free(a); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_confinement::initialize(*argc, *argv, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size)
{
    std::vector<std::uint8_t> input(raw, raw + size);
    const std::uint8_t* data = input.data();
    const bool seven = size >= sizeof seven_signature && std::memcmp(data, seven_signature, sizeof seven_signature) == 0;
    const bool rar5 = size >= sizeof rar5_marker && std::memcmp(data, rar5_marker, sizeof rar5_marker) == 0;
    const bool rar4 = size >= sizeof rar4_marker && std::memcmp(data, rar4_marker, sizeof rar4_marker) == 0;
    if (!seven && !rar5 && !rar4)
        return 0;
    // Mutations almost never keep a checksum right, and both our walks and
    // libarchive stop at a wrong one, so the input's checksums are first
    // made right: what the target compares is the input with sound checksums.
    true_checksums::repair(input);
    const unique_fd snapshot(dup(fuzz_confinement::snapshot_of(data, size)));
    if (!snapshot.valid())
        std::abort();
    std::uint64_t declared = 0;
    fault why = passed;
    if (judge_archive(snapshot.get(), size, declared, why) != refusal::none)
        return 0;
    std::vector<audited_entry> entries;
    if (seven) {
        if (!audited(snapshot.get(), entries) || entries.size() != declared)
            std::abort(); // the run's audit passed, the same audit here must too
    } else if (rar5) {
        entries = rar5_listing(data, size);
    } else if (!rar4_listing(data, size, entries)) {
        return 0;
    }
    // The RAR walk's own records are the file headers read here.
    if (!seven) {
        if (file_check_count != entries.size())
            std::abort();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const file_check& check = file_checks[i];
            const audited_entry& e = entries[i];
            if (check.unpacked_size != e.size || check.has_crc != e.has_crc || (e.has_crc && check.crc != e.crc)
                || check.directory != e.directory_flag)
                std::abort();
        }
    }
    // What the end-of-run count compares the registry's keys with.
    const std::uint64_t expected = seven ? declared : file_check_count;

    archive* opened = nullptr;
    if (open_archive_reader(snapshot.get(), opened) != reader_setup::made)
        return 0;
    const std::unique_ptr<archive, reader_free> reader(opened);
    const std::uint64_t ratio_limit = size * ratio_factor + ratio_allowance;
    std::uint64_t total = 0;
    std::size_t seen = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        errno = 0;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK || entry == nullptr)
            return 0; // the run refuses here too
        if (seen >= entries.size())
            std::abort(); // an entry never judged
        const audited_entry& want = entries[seen];
        errno = 0;
        const char* path = archive_entry_pathname_utf8(entry);
        if (path == nullptr)
            return 0; // refused by the path policy
        if (want.named && want.path != path && (!seven || decomposed(want.path) != decomposed(path)))
            std::abort(); // a name other than the judged one
        const unsigned type = archive_entry_filetype(entry);
        if (type != want.type && !(want.link_or_file && type == AE_IFREG))
            std::abort(); // another kind than the judged one
        if (type != AE_IFREG && type != AE_IFDIR)
            return 0; // the run refuses every other kind
        const auto declared_size = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (archive_entry_size_is_set(entry) == 0 || declared_size > max_file_size
            || total > max_total_size - declared_size || (type == AE_IFDIR && declared_size != 0))
            return 0; // the kind and size rules refuse
        total += declared_size;
        if (total > ratio_limit)
            return 0;
        if (seven && want.sized && declared_size != want.size)
            std::abort(); // a size other than the record's stream
        if (!seven && type == AE_IFREG && declared_size != want.size)
            return 0; // no matching record: refused
        ++seen;
        if (type == AE_IFDIR)
            continue; // extraction never reads a RAR5 directory's data, and any data fails the others
        // The data as extraction copies it: nothing beyond the declared size.
        const bool compare_stored = !seven && want.stored && want.data_size == want.size;
        std::uint64_t written = 0;
        std::uint32_t crc = 0;
        static std::uint8_t buffer[transfer_bytes];
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n == 0)
                break;
            if (n < 0 || static_cast<std::uint64_t>(n) > declared_size - written)
                return 0; // the data rules refuse
            if (compare_stored && std::memcmp(buffer, data + want.data_at + written, static_cast<std::size_t>(n)) != 0)
                std::abort(); // a stored file's data other than its data area
            crc = crc32_update(crc, buffer, static_cast<std::size_t>(n));
            written += static_cast<std::uint64_t>(n);
        }
        if (written != declared_size || archive_entry_is_encrypted(entry) != 0)
            return 0; // the length and encryption rules refuse
        // libarchive's 7-Zip reader fails data whose CRC is not its digest,
        // at the read that ends the data: an empty stream's digest is never
        // checked, and its file is empty whatever the digest says.
        if (seven && want.has_crc && written != 0 && crc != want.crc)
            std::abort();
        if (!seven && want.has_crc && !checksum_matches(want.crc, crc))
            return 0; // the data CRC rule refuses
    }
    // The end-of-run count: libarchive reading fewer entries than were
    // judged, or none, is the run's refusal.
    if (seen == 0 || seen != expected)
        return 0;
    if (seen != entries.size())
        std::abort();
    return 0;
}
