// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The CRC-32 of each RAR file's data, which the archive reader checks for
// compressed entries but not for stored ones: the helper compares the bytes
// it wrote with the CRC the envelope walk read from the entry's own header.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

using tree = std::map<std::string, std::string>;

constexpr std::size_t one_buffer = 65'536;
// 332,001 bytes: five full pieces of 65,536 and a last one of 4,321, so the data does not end on a
// multiple of one_buffer.
constexpr std::size_t many_buffers = 5 * 65'536 + 4'321;

std::string contents_of(std::size_t size) { return pseudo_random_text(size, 0x9E37'79B9); }

// Flips one bit of the last file's stored data or of its CRC field.
enum class change { none, flip_first, flip_middle, flip_last, crc_field };

// none and crc_field leave the data as it is. The flips need at least one byte, since front() and
// back() are undefined on an empty vector; the rows of size 0 therefore use only none and
// crc_field. For many_buffers the middle is index 166,000.
void flip_in(byte_vector& data, change how)
{
    if (how == change::flip_first)
        data.front() ^= 0x01;
    else if (how == change::flip_middle)
        data[data.size() / 2] ^= 0x10;
    else if (how == change::flip_last)
        data.back() ^= 0x80;
}

// The CRC field holds crc32_of(data): find those four bytes in the header.
void break_crc_field(byte_vector& header, std::uint32_t crc)
{
    // Written as i + 4 <= size() so that a header shorter than four bytes skips the loop; size() -
    // 4 would wrap round to a huge unsigned number.
    for (std::size_t i = 0; i + 4 <= header.size(); ++i) {
        // Reads four bytes as a little-endian number: 78 56 34 12 gives 0x12345678. The casts come
        // before the shifts so that a high byte is not shifted into the sign bit of an int.
        const std::uint32_t at = static_cast<std::uint32_t>(header[i]) | static_cast<std::uint32_t>(header[i + 1]) << 8
            | static_cast<std::uint32_t>(header[i + 2]) << 16 | static_cast<std::uint32_t>(header[i + 3]) << 24;
        // The first match is taken as the field, and flipping its lowest bit is enough to make the
        // stored CRC differ from the data's.
        if (at == crc) {
            header[i] ^= 0x01;
            return;
        }
    }
    ADD_FAILURE() << "no CRC field found";
}

// The change is made on the last block after a.file() has built it and before a.bytes() writes the
// archive out, so data and CRC disagree. first.txt stays intact, which puts the mismatch on a
// later entry than the first.
byte_vector rar4_with(std::size_t size, change how, bool directory_first)
{
    rar4_archive a;
    if (directory_first)
        a.dir("d");
    a.file("first.txt", "ok");
    a.file(directory_first ? "d/f.bin" : "f.bin", contents_of(size));
    rar4_block& last = a.blocks.back();
    if (how == change::crc_field)
        last.body[16 - rar4::prefix_bytes] ^= 0x01; // FILE_CRC, at offset 16 of the block
    else
        flip_in(last.data, how);
    return a.bytes();
}

// crc_field needs data_crc to be true, as break_crc_field searches for a stored CRC. The search
// replaces the fixed offset used for RAR4 because RAR5 headers hold variable-length integers,
// which move the fields after them.
byte_vector rar5_with(std::size_t size, change how, bool directory_first, bool data_crc = true)
{
    rar5_archive a;
    if (directory_first)
        a.dir("d");
    a.file("first.txt", "ok");
    rar5_file_options options;
    options.data_crc = data_crc;
    a.file(directory_first ? "d/f.bin" : "f.bin", contents_of(size), options);
    rar5_header& last = a.headers.back();
    if (how == change::crc_field)
        break_crc_field(last.fields, crc32_of(last.data));
    else
        flip_in(last.data, how);
    return a.bytes();
}

// A compressed fixture with one bit of its packed data flipped.
byte_vector fixture_flipped(const char* name)
{
    byte_vector bytes = read_file(fixture_path(std::string("rar/") + name));
    // The middle of the file falls in packed data only while that data takes up most of the
    // archive; a new fixture has to keep to this.
    bytes[bytes.size() / 2] ^= 0x01;
    return bytes;
}

// RAR4: the first FILE_HEAD's FILE_CRC changed, its HEAD_CRC made right again.
byte_vector rar4_fixture_wrong_crc(const char* name)
{
    byte_vector bytes = read_file(fixture_path(std::string("rar/") + name));
    // Skips the 7-byte marker block that opens a RAR4 archive.
    std::size_t at = 7;
    // Walks from block to block until the type byte at offset 2 is 0x74, a file header. A main
    // header with size bytes 0D 00 is 13 long, so the walk goes from 7 to 20.
    while (at + 7 <= bytes.size() && bytes[at + 2] != 0x74) {
        const std::size_t head_size = bytes[at + 5] | bytes[at + 6] << 8;
        // Flag 0x8000 says that a data size follows the 7-byte block prefix; that data lies after
        // the header and has to be stepped over too.
        const bool carries = (bytes[at + 3] | bytes[at + 4] << 8) & 0x8000;
        // Three bytes of the data size are read, which covers skipped blocks of less than 16 MiB
        // of data.
        at += head_size + (carries ? (bytes[at + 7] | bytes[at + 8] << 8 | bytes[at + 9] << 16) : 0);
    }
    const std::size_t head_size = bytes[at + 5] | bytes[at + 6] << 8;
    // FILE_CRC comes after the 7-byte prefix, two 4-byte sizes and the host system byte: 7 + 8 + 1
    // = 16.
    bytes[at + 16] ^= 0x01;
    // HEAD_CRC covers the header from its type byte on, hence the start at 2 and the length less
    // 2. It must be computed after FILE_CRC is changed; a stale one would let the archive be
    // refused for its header and not for its data.
    const std::uint32_t crc = crc32_of(bytes.data() + at + 2, head_size - 2);
    // HEAD_CRC is the low 16 bits of the CRC-32, stored low byte first.
    bytes[at] = static_cast<std::uint8_t>(crc);
    bytes[at + 1] = static_cast<std::uint8_t>(crc >> 8);
    return bytes;
}

struct crc_case {
    const char* name;
    std::function<byte_vector()> archive;
    std::string expected_out; // empty: refused with the content sentence
    std::string rule = "extract.data_crc"; // for a refusal: the rule the diagnostic pass names
    int entry = 1;                         // and the entry, counted from 1
    friend void PrintTo(const crc_case& row, std::ostream* out) { *out << row.name; }
};

// Must match the helper's output to the byte, final newline included, as the test compares whole
// strings. summary(2, 2, 3) gives {"version":1,"entries":2,"files":2,"bytes":3} and a newline.
std::string summary(std::size_t entries, std::size_t files, std::size_t bytes)
{
    return "{\"version\":1,\"entries\":" + std::to_string(entries) + ",\"files\":" + std::to_string(files)
        + ",\"bytes\":" + std::to_string(bytes) + "}\n";
}

class RarDataCrc : public ::testing::TestWithParam<crc_case> {};

TEST_P(RarDataCrc, TheBytesWrittenMustMatchTheHeaderCrc)
{
    const crc_case& c = GetParam();
    scratch_dir scratch;
    write_file(scratch / "archive", c.archive());
    const std::string staging = make_staging(scratch);
    const helper_run run = run_extract(scratch / "archive", staging);
    if (c.expected_out.empty()) {
        EXPECT_EQ(run.err, refusal_line(refusal::content));
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, 2);
        // Refused by the CRC rule itself, not by a read that failed on the way.
        const helper_run explained = run_helper({"--explain", scratch / "archive", make_staging(scratch, "again")});
        EXPECT_EQ(explained.err, run.err);
        EXPECT_TRUE(explained.out.starts_with("entry " + std::to_string(c.entry) + " ")) << explained.out;
        EXPECT_TRUE(explained.out.ends_with(" (" + c.rule + ")\n")) << explained.out;
    } else {
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, c.expected_out);
        EXPECT_EQ(run.status, 0);
    }
}

crc_case rar4_row(const char* name, std::size_t size, change how, bool directory_first = false)
{
    const bool intact = how == change::none;
    return {name, [=] { return rar4_with(size, how, directory_first); },
            intact ? summary(directory_first ? 3 : 2, 2, 2 + size) : "", "extract.data_crc", directory_first ? 3 : 2};
}

crc_case rar5_row(const char* name, std::size_t size, change how, bool directory_first = false)
{
    const bool intact = how == change::none;
    return {name, [=] { return rar5_with(size, how, directory_first); },
            intact ? summary(directory_first ? 3 : 2, 2, 2 + size) : "", "extract.data_crc", directory_first ? 3 : 2};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RarDataCrc,
    ::testing::Values(
        rar4_row("rar4_empty", 0, change::none), rar4_row("rar4_one_byte", 1, change::none),
        rar4_row("rar4_one_buffer", one_buffer, change::none), rar4_row("rar4_many_buffers", many_buffers, change::none),
        rar4_row("rar4_one_byte_flipped", 1, change::flip_first),
        rar4_row("rar4_one_buffer_flipped_last", one_buffer, change::flip_last),
        rar4_row("rar4_flipped_first", many_buffers, change::flip_first),
        rar4_row("rar4_flipped_middle", many_buffers, change::flip_middle),
        rar4_row("rar4_flipped_last", many_buffers, change::flip_last),
        rar4_row("rar4_wrong_crc_field", many_buffers, change::crc_field),
        rar4_row("rar4_empty_wrong_crc_field", 0, change::crc_field),
        // The k-th file header is the k-th entry, directories counted.
        rar4_row("rar4_after_directory", many_buffers, change::none, true),
        rar4_row("rar4_after_directory_flipped", many_buffers, change::flip_middle, true),
        rar5_row("rar5_empty", 0, change::none), rar5_row("rar5_one_byte", 1, change::none),
        rar5_row("rar5_one_buffer", one_buffer, change::none), rar5_row("rar5_many_buffers", many_buffers, change::none),
        rar5_row("rar5_one_byte_flipped", 1, change::flip_first),
        rar5_row("rar5_one_buffer_flipped_last", one_buffer, change::flip_last),
        rar5_row("rar5_flipped_first", many_buffers, change::flip_first),
        rar5_row("rar5_flipped_middle", many_buffers, change::flip_middle),
        rar5_row("rar5_flipped_last", many_buffers, change::flip_last),
        rar5_row("rar5_wrong_crc_field", many_buffers, change::crc_field),
        rar5_row("rar5_after_directory", many_buffers, change::none, true),
        rar5_row("rar5_after_directory_flipped", many_buffers, change::flip_middle, true),
        // Without a Data CRC32 there is nothing to compare: the bytes stand.
        crc_case{"rar5_without_crc_flipped", [] { return rar5_with(many_buffers, change::flip_middle, false, false); },
                 summary(2, 2, 2 + many_buffers)},
        // Compressed entries: the reader's own check (a failed read), and ours on the same bytes.
        crc_case{"rar4_compressed", [] { return read_file(fixture_path("rar/rar4_compressed.rar")); },
                 summary(1, 1, 204'288)},
        crc_case{"rar4_compressed_flipped", [] { return fixture_flipped("rar4_compressed.rar"); }, "", "extract.data"},
        crc_case{"rar4_compressed_wrong_crc_field", [] { return rar4_fixture_wrong_crc("rar4_compressed.rar"); }, "",
                 "extract.data"},
        crc_case{"rar5_compressed", [] { return read_file(fixture_path("rar/rar5_compressed.rar")); },
                 summary(1, 1, 1'200)},
        crc_case{"rar5_compressed_flipped", [] { return fixture_flipped("rar5_compressed.rar"); }, "", "extract.data"}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
