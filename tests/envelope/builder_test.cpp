// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The builders' default archives are real archives: the archive reader lists
// them with the right names, types and sizes and extracts the right contents,
// and the envelope walk accepts them.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <memory>
#include <string>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "envelope/judge.h"

namespace {

struct listed {
    std::string path;
    bool directory;
    std::int64_t size;
    std::string contents;

    bool operator==(const listed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const listed& e)
{
    return os << e.path << (e.directory ? " (dir) " : " ") << e.size << " \"" << e.contents << '"';
}

// Every entry as the archive reader sees it, or an empty list with a failure.
std::vector<listed> read_back(const byte_vector& bytes)
{
    // The helper runs in a UTF-8 locale; so must the reader here, or a
    // non-ASCII name draws a conversion warning.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        ADD_FAILURE() << "no C.UTF-8 locale";
    const std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_rar(reader.get());
    archive_read_support_format_rar5(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        ADD_FAILURE() << archive_error_string(reader.get());
        return {};
    }
    std::vector<listed> out;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        listed e{archive_entry_pathname_utf8(entry), archive_entry_filetype(entry) == AE_IFDIR,
                 archive_entry_size(entry), {}};
        if (!e.directory) {
            char buffer[256];
            la_ssize_t n = 0;
            while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0)
                e.contents.append(buffer, static_cast<std::size_t>(n));
            EXPECT_EQ(n, 0) << archive_error_string(reader.get());
        }
        EXPECT_FALSE(archive_entry_is_encrypted(entry));
        out.push_back(e);
    }
    EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader.get());
    return out;
}

const std::vector<listed> expected = {
    {"docs", true, 0, ""},
    {"docs/a.txt", false, 3, "abc"},
    {"d\xC3\xA9j\xC3\xA0.txt", false, 5, "hello"},
};

TEST(Builders, Rar4DefaultArchiveIsReadBack)
{
    const byte_vector bytes =
        rar4_archive().dir("docs").file("docs/a.txt", "abc").file("d\xC3\xA9j\xC3\xA0.txt", "hello").bytes();
    EXPECT_EQ(read_back(bytes), expected);
    EXPECT_TRUE(envelope_accepts(bytes));
}

TEST(Builders, Rar5DefaultArchiveIsReadBack)
{
    const byte_vector bytes =
        rar5_archive().dir("docs").file("docs/a.txt", "abc").file("d\xC3\xA9j\xC3\xA0.txt", "hello").bytes();
    EXPECT_EQ(read_back(bytes), expected);
    EXPECT_TRUE(envelope_accepts(bytes));
}

TEST(Builders, LargeAndTimedHeadersAreReadBack)
{
    rar4_file_options large;
    large.large = true;
    rar5_file_options timed;
    timed.mtime = true;
    timed.extra = rar5_record(rar5::record_time, {0x03, 0, 0, 0, 0});
    const std::vector<listed> one = {{"x/y.txt", false, 4, "data"}};
    EXPECT_EQ(read_back(rar4_archive().file("x/y.txt", "data", large).bytes()), one);
    EXPECT_EQ(read_back(rar5_archive().file("x/y.txt", "data", timed).bytes()), one);
}

// The archive reader does not check stored data against its CRC, so the
// builders' CRC fields are pinned here: zlib CRC-32 of "abc" is 0x352441C2.
TEST(Builders, FileDataCrcIsTheCrcOfTheData)
{
    const byte_vector four = encode(rar4_file_head("a", {'a', 'b', 'c'}));
    EXPECT_EQ(byte_vector(four.begin() + 16, four.begin() + 20), (byte_vector{0xC2, 0x41, 0x24, 0x35}));
    const rar5_header five = rar5_file_header("a", {'a', 'b', 'c'});
    // File flags, Unpacked size, Attributes (3 bytes for 0100644), Data CRC32.
    ASSERT_GE(five.fields.size(), 9u);
    EXPECT_EQ(byte_vector(five.fields.begin() + 5, five.fields.begin() + 9), (byte_vector{0xC2, 0x41, 0x24, 0x35}));
}

TEST(Builders, VintBytesWritesShortestOrPaddedForms)
{
    EXPECT_EQ(vint_bytes(0), byte_vector{0x00});
    EXPECT_EQ(vint_bytes(300), (byte_vector{0xAC, 0x02}));
    EXPECT_EQ(vint_bytes(0, 2), (byte_vector{0x80, 0x00}));
    EXPECT_EQ(vint_bytes(~std::uint64_t{0}).size(), 10u);
}

// The forged bytes give the asked CRC wherever they stand.
TEST(Builders, ForgedCrcIsTheTarget)
{
    byte_vector v(40);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<std::uint8_t>(i * 37 + 1);
    for (const std::size_t at : {std::size_t{0}, std::size_t{17}, std::size_t{36}}) {
        for (const std::uint32_t target : {0u, 0xDEAD'BEEFu, crc32_of(v.data(), 10)}) {
            forge_crc32(v, at, target);
            EXPECT_EQ(crc32_of(v), target) << at;
        }
    }
}

} // namespace
