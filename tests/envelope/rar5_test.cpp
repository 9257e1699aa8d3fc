// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "builders/rar5_builder.h"
#include "envelope/envelope_internal.h"
#include "envelope/judge.h"
#include "common/raw_name.h"

namespace {

using enum fault_rule;
// The judge reports its verdict as the rule that refused the bytes, so acceptance shows up as the
// value none; this alias lets the case tables read as verdicts.
constexpr fault_rule accepted = fault_rule::none;

using envelope_limits::max_file_headers;
using envelope_limits::max_rar5_header_size;
using envelope_limits::max_rar5_unpacked_size;

// The accepting shape: marker, main archive header, one file header with its
// data area, and the end of archive header ending at the last byte.
rar5_archive one_file(const rar5_file_options& options = {})
{
    // A default rar5_archive supplies the marker, the main header and the end header, and file()
    // appends to headers, so the file built here is headers[0]. Cases that alter "the file header"
    // depend on that index.
    return rar5_archive().file("docs/a.txt", "abc", options);
}

// One row of a test table. The bytes come from a callable, so nothing is encoded until run_cases
// reaches the row, and a mismatch is then reported under that row's name.
struct rar5_case {
    std::string name;
    std::function<byte_vector()> build;
    fault_rule refused_by; // the rule that must refuse the bytes; accepted (none) when none may
};

// Builds a case from the accepted archive with one thing altered. The change is made to the header
// objects before they are encoded, so a new extra area or data area gets matching sizes, while an
// explicit override such as header_size or bad_crc puts a wrong value into the bytes on purpose.
rar5_case changed(std::string name, std::function<void(rar5_archive&)> change, fault_rule refused_by)
{
    // The change is captured by value because the callable outlives this call, and the archive is
    // created inside it, so no case sees another case's alterations.
    return {std::move(name), [change] {
                rar5_archive a = one_file();
                change(a);
                return a.bytes();
            },
            refused_by};
}

// Sets the file options before the header is built, for cases about the fields inside it. The
// captures are copies, since build runs after the arguments are gone. The name comes last with a
// default because few cases vary it.
rar5_case file_with(std::string name, rar5_file_options options, fault_rule refused_by, std::string file_name = "docs/a.txt")
{
    return {std::move(name), [=] { return rar5_archive().file(file_name, "abc", options).bytes(); }, refused_by};
}

// A case whose file header, or main header, carries the given extra area.
rar5_case file_record(std::string name, byte_vector extra, fault_rule refused_by)
{
    rar5_file_options o;
    o.extra = std::move(extra);
    return file_with(std::move(name), o, refused_by);
}

// The main header is present in the archive from one_file(), so dereferencing a.main holds here.
// The file header after it stays valid, which leaves the record under test as the one reason to
// refuse.
rar5_case main_record(std::string name, byte_vector extra, fault_rule refused_by)
{
    return changed(std::move(name), [extra](rar5_archive& a) { a.main->extra = extra; }, refused_by);
}

// Compares the exact rule and not just accepted or refused: bytes refused for a different reason
// than the case intends count as a failure, which keeps the order of the checks pinned down as
// well.
void run_cases(const std::vector<rar5_case>& cases)
{
    for (const rar5_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing rule names instead of enum values makes a failure print readable text. EXPECT
        // lets the remaining cases run after a mismatch, and the trace says which case it was.
        EXPECT_STREQ(rule_name(envelope_rule(c.build())), rule_name(c.refused_by));
    }
}

// A file header (docs/a.txt, data "abc") whose Header size is exactly size,
// made up by one record of an undefined type last in its extra area (read by
// nobody, so of any length).
rar5_header file_of_size(std::uint64_t size)
{
    // The payload length is the one knob: everything else in the header is constant apart from
    // vints that widen as the payload grows.
    auto with_record = [](std::uint64_t data) {
        rar5_file_options o;
        o.extra = rar5_record(42, byte_vector(data, 0x4C));
        return rar5_file_header("docs/a.txt", {'a', 'b', 'c'}, o);
    };
    // Header size of an encoding: all but Header CRC32, the Header size
    // vint and the data area.
    auto header_size = [](const rar5_header& h) {
        // Takes off 4 bytes of CRC32 and the 3 data bytes "abc", leaving the Header size vint plus
        // the bytes it counts.
        const std::uint64_t rest = encode(h).size() - 4 - 3;
        // The vint's own width depends on the value sought, so each width is tried until it agrees
        // with itself. With rest = 130, width 1 would give 129, which needs two bytes; width 2
        // gives 128, which does take two, so the Header size is 128.
        for (std::uint64_t width = 1; width <= 4; ++width)
            if (vint_bytes(rest - width).size() == width)
                return rest - width;
        // No width fitted. Zero cannot equal a size that the caller looks for, so the search moves
        // on to the next payload length.
        return std::uint64_t{0};
    };
    // Measures the header with an empty payload, so that size - empty is the growth needed. The
    // size asked for must be larger than this, since the subtraction is unsigned.
    const std::uint64_t empty = header_size(with_record(0));
    // Payload bytes and header growth differ by a few bytes because the record's Size and the
    // Extra area size widen too. For a growth of 1000 the search runs from 1008 down to 985 and
    // matches at 998 if two vints each gained a byte. Stopping at data > 0 keeps the unsigned
    // counter from wrapping.
    for (std::uint64_t data = size - empty + 8; data + 16 > size - empty && data > 0; --data) {
        rar5_header h = with_record(data);
        if (header_size(h) == size)
            return h;
    }
    // A size at which a vint widens may be unreachable, because one more payload byte then adds
    // two to the header. That is recorded as a test failure here, so the limit cases cannot go
    // wrong unnoticed; the return below merely gives the caller a header.
    ADD_FAILURE() << "no file header of size " << size;
    return with_record(0);
}

// Covers how the walk moves from header to header and how it ends. What remains where the end
// header should be decides the rule: nothing at all gives rar5_no_end, a few bytes give
// rar5_truncated, a header cut short gives rar5_header_size, and bytes after a complete end header
// give rar5_end_not_last.
TEST(Rar5Walk, ChainOfHeaders)
{
    // The main header may be absent or repeated, but at least one file header is required. The
    // three CRC cases break one header kind at a time, showing that the checksum is verified for
    // main, file and end headers alike.
    run_cases({
        changed("one file", [](rar5_archive&) {}, accepted),
        changed("directory and files", [](rar5_archive& a) { a.dir("docs").file("b.txt", "hello"); }, accepted),
        changed("without the main archive header", [](rar5_archive& a) { a.main.reset(); }, accepted),
        changed("main archive header twice", [](rar5_archive& a) { a.header(rar5_main_header()); }, accepted),
        {"no file header", [] { return rar5_archive().bytes(); }, rar5_no_files},
        changed("one trailing byte", [](rar5_archive& a) { a.trailing = {0x00}; }, rar5_end_not_last),
        changed("a second end header", [](rar5_archive& a) { a.trailing = encode(rar5_end_header()); }, rar5_end_not_last),
        changed("no end header, file ends after data", [](rar5_archive& a) { a.end.reset(); }, rar5_no_end),
        changed("end header cut to 5 bytes",
                [](rar5_archive& a) {
                    // The end header is encoded on its own first, then removed from the archive
                    // and put back, shortened, as trailing bytes. Without the reset the whole end
                    // header would precede the cut one, and the case would be refused as
                    // rar5_end_not_last.
                    byte_vector end = encode(*a.end);
                    // Five bytes hold the CRC32 and the one-byte Header size, with nothing of the
                    // header body.
                    end.resize(5);
                    a.end.reset();
                    a.trailing = end;
                },
                rar5_truncated),
        changed("end header cut by one byte",
                [](rar5_archive& a) {
                    // The whole end header is 8 bytes: 4 of CRC32, a Header size of 3 in one byte,
                    // and 3 bytes of body. After the cut, the size still says 3 while 2 bytes
                    // remain.
                    byte_vector end = encode(*a.end);
                    end.pop_back();
                    a.end.reset();
                    a.trailing = end;
                },
                rar5_header_size),
        changed("Header size vint runs past the end of the file",
                [](rar5_archive& a) {
                    a.end.reset();
                    // Four CRC32 bytes, then two bytes with the continuation bit set, so the file
                    // ends while the vint still asks for more.
                    a.trailing = {0x00, 0x00, 0x00, 0x00, 0x80, 0x80};
                },
                rar5_header_size_vint),
        changed("Header size vint longer than 8 bytes",
                [](rar5_archive& a) {
                    a.end.reset();
                    a.trailing = byte_vector(4, 0);
                    // Twelve continuation bytes are more than the vint may use, so the refusal
                    // comes from its length and not from reaching the end of the file.
                    a.trailing.insert(a.trailing.end(), 12, 0x80);
                },
                rar5_header_size_vint),
        changed("Header CRC32 of the main archive header", [](rar5_archive& a) { a.main->bad_crc = true; }, rar5_header_crc),
        changed("Header CRC32 of the file header", [](rar5_archive& a) { a.headers[0].bad_crc = true; }, rar5_header_crc),
        changed("Header CRC32 of the end header", [](rar5_archive& a) { a.end->bad_crc = true; }, rar5_header_crc),
    });
}

TEST(Rar5Walk, HeaderAndDataSizes)
{
    // From the start of the data area the file holds 11 bytes: 3 of "abc" and 8 of the end header.
    // Declaring 12 is the smallest overrun.
    rar5_file_options data_past;
    data_past.data_size = 3 + 8 + 1; // the rest of the file and one byte more
    // Declaring exactly 11 stays within the file, so the size itself is allowed. The walk then
    // stands at the last byte's end without having met an end header, which is why rar5_no_end is
    // expected.
    rar5_file_options data_swallows_end;
    data_swallows_end.data_size = 3 + 8;
    rar5_file_options data_huge;
    data_huge.data_size = ~std::uint64_t{0};
    // Added to a position beyond 20, this value would wrap round to a small one. It needs a
    // ten-byte vint, though, so it is refused as a number before any addition matters.
    rar5_file_options data_wraps;
    data_wraps.data_size = ~std::uint64_t{0} - 20;
    // For the end header cases, the true Header size is 3 and it is the last thing in the file, so
    // declaring 4 already reaches one byte too far. The limit is tested on both sides with headers
    // that are otherwise well formed.
    run_cases({
        changed("Header size 0", [](rar5_archive& a) { a.end->header_size = 0; }, rar5_header_size),
        changed("Header size one past the end of the file", [](rar5_archive& a) { a.end->header_size = 4; }, rar5_header_size),
        changed("Header size 2^64 - 1", [](rar5_archive& a) { a.end->header_size = ~std::uint64_t{0}; }, rar5_header_size_vint),
        changed("Header size at the limit", [](rar5_archive& a) { a.headers[0] = file_of_size(max_rar5_header_size); },
                accepted),
        changed("Header size one past the limit",
                [](rar5_archive& a) { a.headers[0] = file_of_size(max_rar5_header_size + 1); }, rar5_header_size),
        file_with("Data size past the end of the file", data_past, rar5_data_overrun),
        file_with("Data size swallowing the end header", data_swallows_end, rar5_no_end),
        file_with("Data size 2^64 - 1", data_huge, rar5_data_size_vint),
        file_with("Data size near 2^64", data_wraps, rar5_data_size_vint),
        changed("Extra area size past the header",
                [](rar5_archive& a) {
                    // With 32 bytes this hash record is itself one short of the 33 that are
                    // accepted. The case expects rar5_extra_size all the same, so the area's
                    // bounds have to be checked before its records are parsed.
                    a.headers[0].extra = rar5_record(rar5::record_hash, byte_vector(32, 1));
                    // The declared size exceeds the real extra area by 40 bytes, more than the
                    // fields in front of it occupy, so the area cannot fit in the header even if
                    // it started at the first byte.
                    a.headers[0].extra_size = a.headers[0].extra.size() + 40;
                },
                rar5_extra_size),
        changed("Extra area size 2^64 - 1", [](rar5_archive& a) { a.headers[0].extra_size = ~std::uint64_t{0}; },
                rar5_extra_size_vint),
    });
}

// Covers the type and the flag words of main, file and end headers. Types other than those three
// are refused, and the flags of the main header are treated more leniently than those of the end
// header.
TEST(Rar5Walk, HeaderTypesAndFlags)
{
    // Puts a header of the given type, with a single body byte, between the file header and the
    // end header. The type 2^63 has its top bit set and takes a ten-byte vint, so it fails while
    // the common fields are read, before the type is looked at.
    auto typed = [](std::uint64_t type) {
        return [type](rar5_archive& a) {
            rar5_header h;
            h.type = type;
            h.fields = {0x00};
            a.header(h);
        };
    };
    // The second argument picks the header: 0 is main, 1 is the file, and anything else is the end
    // header.
    auto header_flag = [](std::uint64_t flag, int which) {
        return [flag, which](rar5_archive& a) {
            // The operands are lvalues of one type, so this binds to the header inside the
            // archive. A copy here would leave the archive unaltered and make the refusal cases
            // fail.
            rar5_header& h = which == 0 ? *a.main : which == 1 ? a.headers[0] : *a.end;
            // Added with |= so that flags already on the header are kept.
            h.flags |= flag;
        };
    };
    run_cases({
        changed("service header", typed(rar5::service_header), rar5_header_type),
        changed("archive encryption header", typed(rar5::encryption_header), rar5_encrypted_headers),
        changed("header type 0", typed(0), rar5_header_type),
        changed("header type 6", typed(6), rar5_header_type),
        changed("header type 2^63", typed(std::uint64_t{1} << 63), rar5_common_fields),
        changed("skip-if-unknown on every header",
                [](rar5_archive& a) {
                    // Skip-if-unknown has no bearing on a header whose type is known. The two
                    // further bits on the main header must not cause a refusal either.
                    a.main->flags |= rar5::header_skip_if_unknown | 0x0020 | 0x0040;
                    a.headers[0].flags |= rar5::header_skip_if_unknown;
                    a.end->flags |= rar5::header_skip_if_unknown;
                },
                accepted),
        changed("main: continued from the previous volume", header_flag(rar5::header_split_before, 0), rar5_split),
        changed("main: continued in the next volume", header_flag(rar5::header_split_after, 0), rar5_split),
        changed("file: continued from the previous volume", header_flag(rar5::header_split_before, 1), rar5_split),
        changed("file: continued in the next volume", header_flag(rar5::header_split_after, 1), rar5_split),
        changed("end: continued from the previous volume", header_flag(rar5::header_split_before, 2), rar5_split),
        changed("end: continued in the next volume", header_flag(rar5::header_split_after, 2), rar5_split),
        changed("archive flags volume", [](rar5_archive& a) { a.main = rar5_main_header(rar5::archive_volume); },
                rar5_archive_flags),
        changed("archive flags volume number",
                [](rar5_archive& a) { a.main = rar5_main_header(rar5::archive_volume_number); }, rar5_archive_flags),
        changed("archive flags solid, recovery, locked",
                [](rar5_archive& a) {
                    // These archive flags, and the extra bit 0x0100 with them, are accepted, in
                    // contrast to the volume flags above. In the end flags the same bit 0x0100 is
                    // refused.
                    a.main = rar5_main_header(rar5::archive_solid | rar5::archive_recovery | rar5::archive_locked
                                              | 0x0100);
                },
                accepted),
        changed("end flags volume not last", [](rar5_archive& a) { a.end = rar5_end_header(0x0001); }, rar5_end_flags),
        changed("end flags undefined bit", [](rar5_archive& a) { a.end = rar5_end_header(0x0100); }, rar5_end_flags),
        changed("end with a data area", [](rar5_archive& a) { a.end->data = {0x00}; }, rar5_end_data),
        changed("end with Data size 0", [](rar5_archive& a) { a.end->data_size = 0; }, accepted),
        changed("end with Extra area size 0", [](rar5_archive& a) { a.end->extra_size = 0; }, accepted),
        changed("end with an extra record",
                [](rar5_archive& a) { a.end->extra = rar5_record(rar5::record_locator, {0x00}); }, rar5_record_kind),
        // libarchive reads no Data size in a main archive header: it would
        // take that vint for the Archive flags and every field after it one
        // place off.
        changed("main with Data size 0", [](rar5_archive& a) { a.main->data_size = 0; }, rar5_main_data),
        changed("main with a data area", [](rar5_archive& a) { a.main->data = {1, 2}; }, rar5_main_data),
        changed("file with Extra area size 0", [](rar5_archive& a) { a.headers[0].extra_size = 0; }, accepted),
    });
}

// Covers the fields of a file header in the order they are read, and the rule that the name ends
// exactly where the extra area, or else the header, begins.
TEST(Rar5Walk, FileFields)
{
    auto unpacked = [](std::uint64_t n) {
        rar5_file_options o;
        o.unpacked_size = n;
        return o;
    };
    rar5_file_options unknown;
    unknown.file_flags = rar5::file_size_unknown;
    // A size of 0 is within the limit, so the flag alone must bring about the refusal.
    unknown.unpacked_size = 0;
    rar5_file_options mtime;
    mtime.mtime = true;
    rar5_file_options undefined_flags;
    undefined_flags.file_flags = 0x0010 | 0x0100;
    rar5_file_options after_name;
    after_name.after_name = {0x00};
    rar5_file_options after_name_before_extra = after_name;
    // The record is the same one that is accepted on its own in ExtraRecords, so the stray byte in
    // front of it is the sole fault.
    after_name_before_extra.extra = rar5_record(rar5::record_hash, byte_vector(33, 0));
    rar5_file_options name_into_extra;
    // The name has 10 bytes and 11 are declared, so it would take in the first byte of a valid
    // time record. That byte still lies inside the header, which makes the start of the extra
    // area, and not the header's end, the bound to check.
    name_into_extra.extra = rar5_record(rar5::record_time, {0x03, 0x00, 0x00, 0x00, 0x00});
    name_into_extra.name_length = 11;
    rar5_file_options name_past_header;
    // The same 11 without an extra area: here the name would run one byte past the header itself.
    name_past_header.name_length = 11;
    rar5_file_options name_huge;
    name_huge.name_length = ~std::uint64_t{0};
    rar5_file_options name_zero;
    name_zero.name_length = 0;
    // The extra byte leaves a gap after the empty name as well. Expecting raw_name_length fixes
    // the order: the name is judged before the gap.
    name_zero.after_name = {'x'};
    const std::string max_name(max_raw_name_bytes, 'n');

    // The name with a NUL is built with an explicit length of 3, because a string made from the
    // bare literal would stop at "a" and be a valid name. The names at and just over the limit
    // differ by one byte.
    run_cases({
        file_with("unpacked size at the limit", unpacked(max_rar5_unpacked_size), accepted),
        file_with("unpacked size one past the limit", unpacked(max_rar5_unpacked_size + 1), rar5_unpacked_size),
        file_with("unpacked size 2^64 - 1", unpacked(~std::uint64_t{0}), rar5_file_vints),
        file_with("unpacked size unknown", unknown, rar5_size_unknown),
        file_with("mtime present", mtime, accepted),
        file_with("undefined file flags", undefined_flags, accepted),
        file_with("a byte between the name and the end", after_name, rar5_fields_gap),
        file_with("a byte between the name and the extra area", after_name_before_extra, rar5_fields_gap),
        file_with("name running into the extra area", name_into_extra, rar5_name_length),
        file_with("name running past the header", name_past_header, rar5_name_length),
        file_with("Name length 2^64 - 1", name_huge, rar5_name_vints),
        file_with("Name length 0", name_zero, raw_name_length),
        file_with("name of 4096 bytes", {}, accepted, max_name),
        file_with("name of 4097 bytes", {}, raw_name_length, max_name + "n"),
        file_with("name holding a NUL", {}, raw_name_byte, std::string("a\0b", 3)),
        file_with("name holding a backslash", {}, raw_name_byte, "docs\\a.txt"),
        file_with("UTF-8 name", {}, accepted, "d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.txt"),
        {"directory",
         [] { return rar5_archive().dir("docs").bytes(); }, accepted},
        // The mtime and Data CRC32 fields must fit: a header whose file flags
        // promise an mtime but end after the attributes.
        {"mtime promised, header ends",
         [] {
             rar5_header h;
             h.type = rar5::file_header;
             // File flags, unpacked size 3 and attributes 0, then 2 of the 4 bytes an mtime takes.
             h.fields = {static_cast<std::uint8_t>(rar5::file_mtime), 0x03, 0x00, 0x01, 0x02};
             return rar5_archive().header(h).bytes();
         },
         rar5_mtime},
        {"Data CRC32 promised, header ends",
         [] {
             rar5_header h;
             h.type = rar5::file_header;
             // As above with the Data CRC32 flag: 2 of its 4 bytes are there when the header ends.
             h.fields = {static_cast<std::uint8_t>(rar5::file_data_crc), 0x03, 0x00, 0x01, 0x02};
             return rar5_archive().header(h).bytes();
         },
         rar5_data_crc},
        {"fields end inside a vint",
         [] {
             rar5_header h;
             h.type = rar5::file_header;
             // The last byte is the start of the Name length, and its continuation bit is set, so
             // the vint asks for a byte that the header does not have.
             h.fields = {0x00, 0x03, 0x00, 0x00, 0x01, 0x81};
             return rar5_archive().header(h).bytes();
         },
         rar5_name_vints},
    });
}

// Covers which record types are allowed in a file header and in a main header, and how a record's
// Size and Type are bounded by the extra area and by the record itself.
TEST(Rar5Walk, ExtraRecords)
{
    byte_vector several = rar5_record(rar5::record_hash, byte_vector(33, 0));
    // The flags 0x03 announce a user name and a group name, each given as a length of 1 and one
    // character.
    const byte_vector owner = rar5_record(rar5::record_owner, {0x03, 0x01, 'u', 0x01, 'g'});
    several.insert(several.end(), owner.begin(), owner.end());
    // Copied before the link is added, so several remains an accepted area. The combined one shows
    // that a forbidden record is found behind allowed ones, not just in first place.
    byte_vector then_link = several;
    const byte_vector link = rar5_record(rar5::record_redirection, {0x01, 0x00, 0x01, 'x'});
    then_link.insert(then_link.end(), link.begin(), link.end());

    // Hand-written records start with Size, which counts the bytes after itself. In {0x02, 0x82,
    // 0x01} the Type is 2 + 1 * 128 = 130 and fills the record. With a Size of 1 the same Type
    // would end outside its record and is refused.
    run_cases({
        file_record("file encryption record", rar5_record(rar5::record_encryption, byte_vector(48, 0)), rar5_file_encrypted),
        file_record("file system redirection record", rar5_record(rar5::record_redirection, {0x01, 0x00, 0x01, 'x'}),
                    rar5_record_kind),
        file_record("file hash record", rar5_record(rar5::record_hash, byte_vector(33, 0)), accepted),
        file_record("file time record", rar5_record(rar5::record_time, {0x03, 0, 0, 0, 0}), accepted),
        file_record("file version record", rar5_record(rar5::record_version, {0x00, 0x01}), accepted),
        file_record("Unix owner record", owner, accepted),
        file_record("service data record", rar5_record(rar5::record_service, {0x00}), accepted),
        file_record("undefined record type", rar5_record(42), accepted),
        file_record("undefined record type, two-byte vint", {0x02, 0x82, 0x01}, accepted),
        file_record("several records", several, accepted),
        file_record("a redirection after other records", then_link, rar5_record_kind),
        file_record("record Size 0", {0x00}, rar5_record_size),
        file_record("record Size 0 after a record", {0x03, 0x04, 0x00, 0x01, 0x00}, rar5_record_size),
        file_record("record running past the header", {0x05, 0x02}, rar5_record_overrun),
        file_record("record Type running past the record", {0x01, 0x82, 0x01}, rar5_record_type),
        // Read past its record, the Type would be 0x182 and the record after
        // it (Size 3, a version record) would tile the area.
        file_record("record Type running into the next record", {0x01, 0x82, 0x03, 0x04, 0x00, 0x01}, rar5_record_type),
        file_record("the next record alone", {0x03, 0x04, 0x00, 0x01}, accepted),
        file_record("record Size vint running past the header", {0x80}, rar5_record_size),
        main_record("locator record", rar5_record(rar5::record_locator, {0x01, 0x05}), accepted),
        main_record("main with record type 2", rar5_record(2, {0x00}), rar5_record_kind),
        main_record("main with record type 0", rar5_record(0), rar5_record_kind),
    });
}

// Each record must be exactly the content that libarchive 3.6.2's parser of
// its type reads, since libarchive goes on where that content ends and not
// where the record's Size says.
TEST(Rar5Walk, ExtraRecordsAreWhatLibarchiveReads)
{
    auto join = [](std::vector<byte_vector> records) {
        byte_vector out;
        for (const byte_vector& r : records)
            out.insert(out.end(), r.begin(), r.end());
        return out;
    };
    // Appends n filler bytes to the leading bytes, so a case can state a record's content by its
    // length: one flags or type byte plus the n bytes that follow.
    auto with_bytes = [](byte_vector head, std::size_t n) {
        head.insert(head.end(), n, 0x33);
        return head;
    };
    // Flags 0x01 announce a user name alone. The length is a real vint: 127 is written as one
    // byte, while 128 becomes 0x80 0x01, the first length that needs two.
    auto owner_name = [](std::size_t n) {
        byte_vector data{0x01};
        const byte_vector length = vint_bytes(n);
        data.insert(data.end(), length.begin(), length.end());
        data.insert(data.end(), n, 'u');
        return rar5_record(rar5::record_owner, data);
    };
    const byte_vector version = rar5_record(rar5::record_version, {0x00, 0x01});

    // Most refusals are one byte or one field away from an accepted record. For time, flags 0x1F
    // need 3 * 4 bytes of times and 4 of nanoseconds, 16 in total, so 24 is too long. For owner,
    // 0xE8 0x07 is a uid of 104 + 7 * 128 = 1000 and 0x64 a gid of 100. For the locator, 0x03
    // announces two offsets, here 16 and 144.
    run_cases({
        file_record("hash, BLAKE2sp", rar5_record(rar5::record_hash, with_bytes({0x00}, 32)), accepted),
        file_record("hash one byte short", rar5_record(rar5::record_hash, with_bytes({0x00}, 31)), rar5_hash),
        file_record("hash one byte long", rar5_record(rar5::record_hash, with_bytes({0x00}, 33)), rar5_hash),
        file_record("hash of another type", rar5_record(rar5::record_hash, with_bytes({0x01}, 32)), rar5_hash),
        file_record("time, Unix mtime", rar5_record(rar5::record_time, with_bytes({0x03}, 4)), accepted),
        file_record("time, FILETIME mtime", rar5_record(rar5::record_time, with_bytes({0x02}, 8)), accepted),
        file_record("time, FILETIME mtime in 4 bytes", rar5_record(rar5::record_time, with_bytes({0x02}, 4)), rar5_time),
        file_record("time, three Unix times and nanoseconds", rar5_record(rar5::record_time, with_bytes({0x1F}, 16)),
                    accepted),
        // RAR writes one nanoseconds field per time; libarchive reads one.
        file_record("time, nanoseconds for each of three times",
                    rar5_record(rar5::record_time, with_bytes({0x1F}, 24)), rar5_time),
        file_record("time, no times and a byte", rar5_record(rar5::record_time, {0x00, 0x00}), rar5_time),
        file_record("version", version, accepted),
        file_record("version and a byte", rar5_record(rar5::record_version, {0x00, 0x01, 0x00}), rar5_version),
        file_record("owner, user and group names", rar5_record(rar5::record_owner, {0x03, 0x01, 'u', 0x01, 'g'}), accepted),
        file_record("owner, user name of 127 bytes", owner_name(127), accepted),
        // A two-byte length libarchive counts as one byte.
        file_record("owner, user name of 128 bytes", owner_name(128), rar5_owner),
        file_record("owner, uid and gid", rar5_record(rar5::record_owner, {0x0C, 0xE8, 0x07, 0x64}), accepted),
        file_record("owner, gid missing", rar5_record(rar5::record_owner, {0x0C, 0xE8, 0x07}), rar5_owner),
        file_record("owner and a byte", rar5_record(rar5::record_owner, {0x04, 0x05, 0x00}), rar5_owner),
        // Each field the flags announce must be there, though the record ends
        // where its content would otherwise end too.
        file_record("owner without flags", rar5_record(rar5::record_owner, {}), rar5_owner),
        file_record("owner, user name missing", rar5_record(rar5::record_owner, {0x01}), rar5_owner),
        file_record("owner, uid missing", rar5_record(rar5::record_owner, {0x04}), rar5_owner),
        file_record("owner, group name missing", rar5_record(rar5::record_owner, {0x02}), rar5_owner),
        file_record("time without flags", rar5_record(rar5::record_time, {}), rar5_time),
        // A one-byte length of 128 followed by 128 bytes: the length's vint
        // would go on, so the two readers would disagree on the name.
        file_record("owner, user name length byte 0x80",
                    rar5_record(rar5::record_owner, with_bytes({0x01, 0x80}, 128)), rar5_owner),
        file_record("service data last", join({version, rar5_record(rar5::record_service, {0x00})}), accepted),
        // libarchive skips the rest of the area after a record it does not
        // parse, so a record after it would be judged here alone.
        file_record("service data before a record", join({rar5_record(rar5::record_service, {0x00}), version}), rar5_record_not_last),
        file_record("undefined type before a record", join({rar5_record(42, {0x01}), version}), rar5_record_not_last),
        main_record("locator with both offsets", rar5_record(rar5::record_locator, {0x03, 0x10, 0x90, 0x01}), accepted),
        main_record("locator without offsets", rar5_record(rar5::record_locator, {0x00}), accepted),
        main_record("locator missing its offset", rar5_record(rar5::record_locator, {0x01}), rar5_locator),
        main_record("locator missing its recovery offset", rar5_record(rar5::record_locator, {0x02}), rar5_locator),
        main_record("locator and a byte", rar5_record(rar5::record_locator, {0x00, 0x05}), rar5_locator),
        // libarchive reads one record of a main header and goes on with the
        // next header where that record ends.
        main_record("two locators",
                    join({rar5_record(rar5::record_locator, {0x00}), rar5_record(rar5::record_locator, {0x00})}), rar5_locator),
        main_record("two locators, the first without flags",
                    join({rar5_record(rar5::record_locator, {}), rar5_record(rar5::record_locator, {0x00})}), rar5_locator),
    });
}

// A Data size that, added without a bound, would wrap the position back to a
// file header hidden in an earlier data area, from which the chain would
// continue to a valid end header.
TEST(Rar5Walk, DataSizeCannotWrapThePosition)
{
    // The wrapping size needs a ten-byte vint, which the walk refuses as a
    // number (libarchive reads at most eight bytes of one), so that rule is
    // the one that refuses here; the position check itself is proven by
    // "Data size past the end of the file". Give the wrapping header a fixed
    // width by declaring a huge value first.
    rar5_file_options wrap;
    wrap.data_size = ~std::uint64_t{0};
    const std::size_t wrapping_bytes = encode(rar5_file_header("b", {}, wrap)).size();
    rar5_file_options skip_wrapping;
    // The hidden header claims a data area as long as the wrapping header. A walk that came back
    // to it would step over the wrapping header and land on the end header.
    skip_wrapping.data_size = wrapping_bytes;
    const byte_vector hidden = encode(rar5_file_header("a", {}, skip_wrapping));

    rar5_archive a;
    // The hidden header is the whole data area of "pad", so it ends right where the next header
    // starts.
    a.header(rar5_file_header("pad", hidden));
    const std::uint64_t wrapping_at = rar5::marker_bytes + encode(*a.main).size() + encode(a.headers[0]).size();
    const std::uint64_t hidden_at = wrapping_at - hidden.size();
    // After the wrapping header the position is wrapping_at + wrapping_bytes, and adding this size
    // must give hidden_at. With 100, 25 and a hidden header of 30 bytes, hidden_at is 70 and the
    // size is 2^64 - 55; 125 plus that is 70 modulo 2^64.
    wrap.data_size = hidden_at - wrapping_at - wrapping_bytes; // wraps modulo 2^64
    a.header(rar5_file_header("b", {}, wrap));
    // The offsets above assumed the length measured with the placeholder size. If the final value
    // took a vint of another width, the wrap would miss the hidden header and the test would prove
    // nothing, so it stops here.
    ASSERT_EQ(encode(a.headers[1]).size(), wrapping_bytes);
    EXPECT_EQ(envelope_rule(a.bytes()), rar5_data_size_vint);

    // The same headers in the open, without the wrap, are accepted.
    a.headers[0] = rar5_file_header("pad", {});
    a.headers[1] = rar5_file_header("b", {});
    // Placed between the other two, giving the order pad, a, b that the hidden chain would have
    // had. Acceptance here shows that the refusal above comes from the Data size and not from the
    // names or from empty files.
    a.headers.insert(a.headers.begin() + 1, rar5_file_header("a", {}));
    EXPECT_TRUE(envelope_accepts(a.bytes()));
}

} // namespace
