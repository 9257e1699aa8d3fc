// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The 7-Zip name audit's entry on built archives: plain headers, encoded
// headers stored with the Copy coder (so libarchive really decodes them), the
// synthetic one-entry archive byte for byte, and every bound of the decoding.

#include <cstdio>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "builders/seven_archive.h"
#include "common/unique_fd.h"
#include "sevenzip/decode.h"
#include "sevenzip/parse.h"
#include "sevenzip/sevenzip.h"
#include "sevenzip_decode_support.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

using enum fault_rule;
constexpr fault_rule accepted = fault_rule::none;

using seven_archive::copy_archive;
using seven_archive::plain_header;
using seven_archive::substreams;

// A stored header that passes the name audit with the given names.
copy_archive copy_of(const std::vector<std::string>& names)
{
    copy_archive a;
    a.stored = plain_header(names);
    return a;
}

byte_vector bytes_of(const byte_vector& v, std::size_t from, std::size_t count)
{
    return byte_vector(v.begin() + static_cast<std::ptrdiff_t>(from),
                       v.begin() + static_cast<std::ptrdiff_t>(from + count));
}

std::uint64_t u64_at(const byte_vector& v, std::size_t at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | v.at(at + static_cast<std::size_t>(i));
    return value;
}

constexpr std::uint8_t expected_file_info[25] = {
    0x05, 0x01, 0x11, 0x13, 0x00, 'm', 0, 'e', 0, 't', 0, 'a', 0, 'd', 0, 'a', 0, 't', 0, 'a', 0, 0x00, 0x00, 0x00, 0x00,
};

// The synthetic archive the decoder must write for archive a.
byte_vector expected_synthetic(const copy_archive& a, const byte_vector& snapshot, bool add_substreams)
{
    const byte_vector encoded = seven_archive::encoded_header_of(a);
    byte_writer w;
    w.u8(0x01).u8(0x04).raw(bytes_of(encoded, 1, encoded.size() - 2));
    byte_vector header = w.bytes;
    if (add_substreams) {
        header.push_back(0x08);
        header.push_back(0x00);
    }
    header.push_back(0x00);
    header.insert(header.end(), std::begin(expected_file_info), std::end(expected_file_info));

    const std::uint64_t offset = u64_at(snapshot, 12);
    seven_archive::layout l;
    l.packed = bytes_of(snapshot, seven_signature_header_bytes, static_cast<std::size_t>(offset));
    l.next_header = header;
    l.minor = snapshot.at(7);
    return seven_archive::whole(l);
}

struct synthetic_result {
    bool prepared = false;
    fault_rule refused_by = fault_rule::none; // the rule that refused the parts
    bool written = false;
    std::uint64_t header_size = 0;
    byte_vector file;
    off_t offset_after = -1;
};

// The synthetic archive as libarchive is shown it, read out in the pieces
// read_synthetic_at serves, every piece checked to stay in its region.
synthetic_result make_synthetic(const byte_vector& snapshot)
{
    synthetic_result result;
    scratch_dir dir;
    write_file(dir / "snapshot.7z", snapshot);
    unique_fd fd(open((dir / "snapshot.7z").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    const std::uint64_t offset = u64_at(snapshot, 12);
    const std::uint64_t n = u64_at(snapshot, 20);
    const byte_vector encoded = bytes_of(snapshot, static_cast<std::size_t>(32 + offset), static_cast<std::size_t>(n));
    synthetic_parts parts;
    result.refused_by = prepare_synthetic(snapshot.data(), encoded.data(), n, parts).rule;
    result.prepared = result.refused_by == fault_rule::none;
    if (!result.prepared)
        return result;
    result.header_size = parts.header_size;
    static seven_transfer_buffer transfer;
    const std::uint64_t size = synthetic_archive_size(parts);
    const std::uint64_t packed_end = 32 + offset;
    result.written = true;
    for (std::uint64_t at = 0; at < size;) {
        const std::uint8_t* data = nullptr;
        const std::size_t got = read_synthetic_at(fd.get(), parts, at, transfer, data);
        const bool inside = got > 0 && got <= seven_transfer_bytes
            && (at >= 32 || at + got <= 32) && (at >= packed_end || at + got <= packed_end);
        EXPECT_TRUE(inside) << "piece at " << at << " of " << got << " bytes";
        if (!inside) {
            result.written = false;
            break;
        }
        result.file.insert(result.file.end(), data, data + got);
        at += got;
    }
    const std::uint8_t* none = nullptr;
    EXPECT_EQ(read_synthetic_at(fd.get(), parts, size, transfer, none), 0u);
    result.offset_after = lseek(fd.get(), 0, SEEK_CUR);
    return result;
}

// ---------------------------------------------------------------------------
// Plain headers.

TEST(SevenMetadataPlain, PlainAndEncodedHeadersOpenNoDescriptor)
{
    seven_archive::layout plain;
    plain.packed = byte_vector(10, 0xAA);
    plain.next_header = plain_header({"a", "b"});
    const byte_vector encoded = seven_archive::whole(copy_of({"a", "b"}));

    // With no descriptor left to open, both headers still pass: the encoded
    // one is decoded from a synthetic archive that is never written to a
    // file. A temporary file cannot be made, which shows the ceiling bites.
    scratch_dir dir;
    write_file(dir / "plain.7z", seven_archive::whole(plain));
    write_file(dir / "encoded.7z", encoded);
    unique_fd plain_fd(open((dir / "plain.7z").c_str(), O_RDONLY | O_CLOEXEC));
    unique_fd encoded_fd(open((dir / "encoded.7z").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(plain_fd.valid() && encoded_fd.valid());
    std::uint64_t plain_declared = 0;
    std::uint64_t encoded_declared = 0;
    bool plain_passed = false;
    bool encoded_passed = false;
    std::FILE* temporary = nullptr;
    {
        descriptor_ceiling ceiling;
        plain_passed = static_cast<bool>(seven_metadata(plain_fd.get(), plain_declared));
        encoded_passed = static_cast<bool>(seven_metadata(encoded_fd.get(), encoded_declared));
        temporary = std::tmpfile();
    }
    EXPECT_EQ(temporary, nullptr);
    if (temporary != nullptr)
        std::fclose(temporary);
    EXPECT_TRUE(plain_passed);
    EXPECT_EQ(plain_declared, 2u);
    EXPECT_TRUE(encoded_passed);
    EXPECT_EQ(encoded_declared, 2u);
}

TEST(SevenMetadataPlain, NextHeaderBoundsAndReads)
{
    struct row {
        const char* name;
        seven_archive::layout layout;
        fault_rule refused_by; // accepted (none) when no rule may refuse
    };
    auto with = [](auto change) {
        seven_archive::layout l;
        l.packed = byte_vector(3, 0x11);
        l.next_header = plain_header({"one"});
        change(l);
        return l;
    };
    const std::vector<row> rows = {
        {"sound", with([](auto&) {}), accepted},
        {"first byte neither kHeader nor kEncodedHeader", with([](auto& l) { l.next_header[0] = 0x02; }), seven_header_id},
        {"header of the largest size", with([](auto& l) { l.next_header = plain_header({"one"}, max_seven_header_bytes); }), accepted},
        {"header one byte over the largest size",
         with([](auto& l) { l.next_header = plain_header({"one"}, max_seven_header_bytes + 1); }), seven_next_size},
        {"NextHeaderSize 0", with([](auto& l) { l.next_header_size = 0; }), seven_next_size},
        {"kEncodedHeader alone", with([](auto& l) { l.next_header = {0x17}; }), seven_encoded_id},
        {"next header running past the end of the file", with([](auto& l) { l.next_header_size = l.next_header.size() + 1; }), seven_read},
        {"next header offset past the end of the file", with([](auto& l) { l.next_header_offset = 1'000'000; }), seven_read},
        {"next header offset that wraps when 32 is added", with([](auto& l) { l.next_header_offset = ~std::uint64_t{0} - 31; }), seven_packed_end},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const audit_outcome outcome = audit_bytes(seven_archive::whole(r.layout));
        EXPECT_EQ(outcome.refused_by, r.refused_by);
        if (r.refused_by == accepted) {
            EXPECT_EQ(outcome.declared, 1u);
        }
    }
}

TEST(SevenMetadataPlain, PackedRegionEndBound)
{
    // A sparse file puts a plain header right after a packed region of the
    // largest size; one byte more is refused before any read is attempted.
    for (const std::uint64_t end : {max_seven_packed_end, max_seven_packed_end + 1}) {
        SCOPED_TRACE(end);
        const byte_vector header = plain_header({"far"});
        seven_archive::layout l;
        l.next_header = header;
        l.next_header_offset = end - seven_signature_header_bytes;
        byte_vector start = seven_archive::whole(l); // signature header + header at 32
        scratch_dir dir;
        const std::string path = dir / "sparse.7z";
        write_file(path, bytes_of(start, 0, seven_signature_header_bytes));
        unique_fd out(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(out.valid());
        ASSERT_EQ(pwrite(out.get(), header.data(), header.size(), static_cast<off_t>(end)),
                  static_cast<ssize_t>(header.size()));
        out.reset();
        const audit_outcome outcome = audit_file(path);
        EXPECT_EQ(outcome.refused_by, end == max_seven_packed_end ? accepted : seven_packed_end);
    }
}

// ---------------------------------------------------------------------------
// Encoded headers through the real decoder.

TEST(SevenMetadataEncoded, ShapesOfTheEncodedStreamsInfo)
{
    // prepared: whether the synthetic header may be built at all, before
    // the archive reader has a say.
    struct row {
        const char* name;
        copy_archive archive;
        bool prepared;
        fault_rule refused_by; // accepted (none) when no rule may refuse
        std::uint64_t declared;
    };
    auto with = [](auto change) {
        copy_archive a = copy_of({"alpha", "beta", "gamma"});
        change(a);
        return a;
    };
    byte_vector inner_encoded = seven_archive::encoded_header_of(copy_of({"x"}));
    const std::vector<row> rows = {
        {"no SubStreamsInfo", with([](auto&) {}), true, accepted, 3},
        {"empty SubStreamsInfo", with([](auto& a) { a.shape.sub = substreams::empty; }), true, accepted, 3},
        {"SubStreamsInfo with one unpack stream", with([](auto& a) { a.shape.sub = substreams::one; }), true, accepted, 3},
        {"no folder CRC", with([](auto& a) { a.fill_crc = false; }), true, accepted, 3},
        {"other packed bytes before the header's stream", with([](auto& a) { a.lead = byte_vector(1000, 0x77); }), true, accepted, 3},
        {"one byte after the StreamsInfo", with([](auto& a) { a.shape.trailing_byte = true; }), false, seven_encoded_trailing, 0},
        {"two folders", with([](auto& a) { a.shape.folders = 2; }), false, seven_encoded_shape, 0},
        {"two pack streams", with([](auto& a) { a.shape.pack_streams = 2; }), false, seven_encoded_shape, 0},
        {"two unpack streams in the folder", with([](auto& a) { a.shape.sub = substreams::two; }), false, seven_encoded_shape, 0},
        // The entry read does not compare the folder CRC of the synthetic
        // archive; the archive reader of the extraction refuses it at open.
        {"folder CRC that does not match the stored bytes", with([](auto& a) { a.shape.folder_crc = 0xDEADBEEF; }), true, accepted, 3},
        {"NextHeaderOffset 0: the pack stream would overlap the header", with([](auto& a) { a.no_packed_region = true; }), true, seven_decode_header, 0},
        // The archive reader refuses pack streams that run into the header.
        {"pack stream reaching into the header",
         with([](auto& a) { a.shape.pack_size = a.shape.unpack_size = a.stored.size() + 1; }), true, seven_decode_header, 0},
        {"decoded header that is itself encoded", with([&](auto& a) { a.stored = inner_encoded; }), true, seven_header_id, 0},
        {"decoded header with a bad name", with([](auto& a) { a.stored = plain_header({"a\\b"}); }), true, seven_name_backslash, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const byte_vector snapshot = seven_archive::whole(r.archive);
        EXPECT_EQ(make_synthetic(snapshot).prepared, r.prepared);
        const audit_outcome outcome = audit_bytes(snapshot);
        EXPECT_EQ(outcome.refused_by, r.refused_by);
        if (r.refused_by == accepted) {
            EXPECT_EQ(outcome.declared, r.declared);
        }
    }
}

TEST(SevenMetadataEncoded, DecodedEntrySize)
{
    struct row {
        const char* name;
        byte_vector stored;
        fault_rule refused_by; // accepted (none) when no rule may refuse
    };
    const std::vector<row> rows = {
        {"empty", {}, seven_decode_size},
        {"a small sound header", plain_header({"s"}), accepted},
        {"the largest decoded header", plain_header({"s"}, max_seven_header_bytes), accepted},
        {"one byte over the largest decoded header", plain_header({"s"}, max_seven_header_bytes + 1), seven_decode_size},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        copy_archive a;
        a.stored = r.stored;
        const audit_outcome outcome = audit_bytes(seven_archive::whole(a));
        EXPECT_EQ(outcome.refused_by, r.refused_by);
        if (r.refused_by == accepted) {
            EXPECT_EQ(outcome.declared, 1u);
        }
    }
}

TEST(SevenMetadataEncoded, PackedRegionAcrossTransferChunks)
{
    for (const std::uint64_t region : {seven_transfer_bytes - 1, seven_transfer_bytes, seven_transfer_bytes + 1,
                                       2 * seven_transfer_bytes + 1}) {
        SCOPED_TRACE(region);
        copy_archive a = copy_of({"chunked"});
        a.lead = byte_vector(region - a.stored.size(), 0x42);
        for (std::size_t i = 0; i < a.lead.size(); ++i)
            a.lead[i] = static_cast<std::uint8_t>(i * 7);
        const audit_outcome outcome = audit_bytes(seven_archive::whole(a));
        EXPECT_TRUE(outcome.passed);
        EXPECT_EQ(outcome.declared, 1u);
    }
}

// ---------------------------------------------------------------------------
// The synthetic archive, byte for byte.

TEST(SevenSynthetic, ArchiveByteForByte)
{
    struct row {
        const char* name;
        copy_archive archive;
        bool adds_substreams;
    };
    auto with = [](auto change) {
        copy_archive a = copy_of({"first", "second"});
        change(a);
        return a;
    };
    const std::vector<row> rows = {
        {"no SubStreamsInfo: 08 00 added", with([](auto&) {}), true},
        {"empty SubStreamsInfo: nothing added", with([](auto& a) { a.shape.sub = substreams::empty; }), false},
        {"one unpack stream: nothing added", with([](auto& a) { a.shape.sub = substreams::one; }), false},
        {"packed region of 1 byte more than a transfer chunk",
         with([](auto& a) { a.lead = byte_vector(seven_transfer_bytes + 1 - a.stored.size(), 0x5C); }), true},
        {"NextHeaderOffset 0: only the two headers", with([](auto& a) { a.no_packed_region = true; }), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        byte_vector snapshot = seven_archive::whole(r.archive);
        snapshot[7] = 3; // ArchiveVersion.Minor is carried over as read
        put_u32le(snapshot, 8, crc32_of(snapshot.data() + 12, 20));
        const synthetic_result result = make_synthetic(snapshot);
        ASSERT_TRUE(result.prepared);
        ASSERT_TRUE(result.written);
        EXPECT_EQ(result.offset_after, 0);
        const byte_vector expected = expected_synthetic(r.archive, snapshot, r.adds_substreams);
        EXPECT_EQ(result.file, expected);
        EXPECT_EQ(result.header_size, expected.size() - 32 - u64_at(snapshot, 12));
        if (r.archive.no_packed_region) {
            EXPECT_EQ(result.file.size(), 32 + result.header_size);
        }
    }
}

TEST(SevenSynthetic, HeaderBound)
{
    // The synthetic header is the encoded header's size n plus 26, plus 2
    // when an empty SubStreamsInfo has to be added.
    const std::uint64_t largest_with = max_seven_header_bytes - seven_synthetic_overhead;
    const std::uint64_t largest_without = largest_with - 2;
    struct row {
        const char* name;
        substreams sub;
        std::uint64_t n;
        bool prepared;
    };
    const std::vector<row> rows = {
        {"with SubStreamsInfo, largest", substreams::one, largest_with, true},
        {"with SubStreamsInfo, one byte more", substreams::one, largest_with + 1, false},
        {"without SubStreamsInfo, largest", substreams::absent, largest_without, true},
        {"without SubStreamsInfo, one byte more", substreams::absent, largest_without + 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        copy_archive a = copy_of({"padded"});
        a.shape.sub = r.sub;
        a.shape.exact_size = r.n;
        const byte_vector snapshot = seven_archive::whole(a);
        ASSERT_EQ(u64_at(snapshot, 20), r.n);
        const synthetic_result result = make_synthetic(snapshot);
        EXPECT_EQ(result.prepared, r.prepared);
        EXPECT_EQ(result.refused_by, r.prepared ? fault_rule::none : fault_rule::seven_encoded_body);
        if (r.prepared) {
            EXPECT_EQ(result.header_size, max_seven_header_bytes);
        }
        const audit_outcome outcome = audit_bytes(snapshot);
        EXPECT_EQ(outcome.passed, r.prepared);
    }
}

TEST(SevenSynthetic, PackedRegionEndBound)
{
    // Only the bound is checked here: nothing of the snapshot is read while
    // the parts are prepared.
    const copy_archive a = copy_of({"bound"});
    const byte_vector snapshot = seven_archive::whole(a);
    const byte_vector encoded = seven_archive::encoded_header_of(a);
    for (const std::uint64_t end : {max_seven_packed_end, max_seven_packed_end + 1}) {
        SCOPED_TRACE(end);
        synthetic_parts parts;
        byte_vector signature = bytes_of(snapshot, 0, 32);
        put_u64le(signature, 12, end - 32);
        EXPECT_EQ(prepare_synthetic(signature.data(), encoded.data(), encoded.size(), parts).rule,
                  end == max_seven_packed_end ? fault_rule::none : fault_rule::seven_packed_end);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Through the helper binary.

namespace {

struct run_row {
    const char* name;
    copy_archive archive;
    int status;
    std::string out;
    std::string err;
    std::map<std::string, std::string> staged;
};

TEST(SevenMetadataRun, EncodedHeadersEndToEnd)
{
    auto with = [](auto change) {
        copy_archive a;
        a.stored = seven_archive::empty_files_header({"x", "y"});
        change(a);
        return a;
    };
    const std::map<std::string, std::string> both = {{"x", "f 0600 "}, {"y", "f 0600 "}};
    const std::vector<run_row> rows = {
        {"sound", with([](auto&) {}), 0, "{\"version\":1,\"entries\":2,\"files\":2,\"bytes\":0}\n", "", both},
        {"with SubStreamsInfo", with([](auto& a) { a.shape.sub = substreams::one; }), 0,
         "{\"version\":1,\"entries\":2,\"files\":2,\"bytes\":0}\n", "", both},
        // The name audit does not see the folder CRC; the archive reader of
        // the extraction checks it while it decodes the real header.
        {"folder CRC that does not match", with([](auto& a) { a.shape.folder_crc = 0xDEADBEEF; }), 2, "",
         refusal_line(refusal::header), {}},
        {"two folders", with([](auto& a) { a.shape.folders = 2; }), 2, "",
         refusal_line(refusal::names), {}},
    };
    for (const run_row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        write_file(dir / "snapshot.7z", seven_archive::whole(r.archive));
        const std::string staging = make_staging(dir);
        const helper_run run = run_extract(dir / "snapshot.7z", staging);
        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.out, r.out);
        EXPECT_EQ(run.err, r.err);
        EXPECT_EQ(tree_of(staging), r.staged);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// The audit's own read of the next header is held to NextHeaderCRC.

namespace {

TEST(SevenMetadataCrc, HeaderThatDoesNotMatchNextHeaderCrcOfTheSameReadIsRefused)
{
    // The envelope proved the CRC on a read of its own; a header rewritten
    // after it looks to the audit like one whose CRC does not match. Each row
    // changes one byte of the next header (or its CRC) and leaves every other
    // rule intact; its twin with the CRC brought up to date passes.
    seven_archive::layout plain;
    plain.packed = byte_vector(10, 0xAA);
    plain.next_header = plain_header({"a", "b"});
    struct row {
        const char* name;
        byte_vector snapshot;
        std::size_t changed; // offset of the byte changed
    };
    const byte_vector plain_bytes = seven_archive::whole(plain);
    const byte_vector encoded_bytes = seven_archive::whole(copy_of({"a", "b"}));
    const std::size_t plain_at = 32 + static_cast<std::size_t>(u64_at(plain_bytes, 12));
    // The UTF-16 "b" and its terminator: the last name of the header.
    std::size_t name_at = plain_bytes.size() - 4;
    while (name_at > plain_at && !(plain_bytes[name_at] == 'b' && plain_bytes[name_at + 1] == 0
                                   && plain_bytes[name_at + 2] == 0 && plain_bytes[name_at + 3] == 0))
        --name_at;
    ASSERT_GT(name_at, plain_at);
    const std::size_t encoded_at = 32 + static_cast<std::size_t>(u64_at(encoded_bytes, 12));
    const std::vector<row> rows = {
        {"plain header, a name's byte", plain_bytes, name_at},
        {"plain header, NextHeaderCRC itself", plain_bytes, 28},
        {"encoded header, its pack size", encoded_bytes, encoded_at + 4},
        {"encoded header, NextHeaderCRC itself", encoded_bytes, 28},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(audit_bytes(r.snapshot).passed);
        byte_vector changed = r.snapshot;
        changed[r.changed] ^= 0x01;
        // The start header's own CRC is kept right, so only NextHeaderCRC
        // can refuse.
        put_u32le(changed, 8, crc32_of(changed.data() + 12, 20));
        EXPECT_EQ(audit_bytes(changed).refused_by, seven_next_crc);
    }
    // The twin of the first row: the same change with its CRC brought up to
    // date is audited and passes: the name "b" becomes "c".
    byte_vector renamed = plain_bytes;
    renamed[name_at] ^= 0x01;
    const std::uint64_t n = u64_at(renamed, 20);
    put_u32le(renamed, 28, crc32_of(renamed.data() + plain_at, static_cast<std::size_t>(n)));
    put_u32le(renamed, 8, crc32_of(renamed.data() + 12, 20));
    EXPECT_TRUE(audit_bytes(renamed).passed);
}

} // namespace
