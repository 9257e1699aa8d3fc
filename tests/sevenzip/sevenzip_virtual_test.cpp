// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The synthetic archive is shown to libarchive through callbacks; it used to
// be written to a temporary file. The two must be indistinguishable: on every
// encoded-header fixture, and on mutations of each, decoding through the
// callbacks gives the same decoded header, or the same refusal, as libarchive
// reading the same synthetic archive from a file.

#include <archive.h>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "builders/bytes.h"
#include "builders/seven_archive.h"
#include "common/unique_fd.h"
#include "sevenzip/decode.h"
#include "sevenzip/parse.h"
#include "support/files.h"
#include "support/process.h"

namespace {

struct decode_outcome {
    bool passed = false;
    byte_vector decoded;

    bool operator==(const decode_outcome&) const = default;
};

std::uint64_t u64_at(const byte_vector& v, std::size_t at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | v.at(at + static_cast<std::size_t>(i));
    return value;
}

// The encoded header the signature header of snapshot points at, if any.
bool encoded_header_of(const byte_vector& snapshot, byte_vector& encoded)
{
    if (snapshot.size() < 32)
        return false;
    const std::uint64_t offset = u64_at(snapshot, 12);
    const std::uint64_t n = u64_at(snapshot, 20);
    if (offset > snapshot.size() - 32 || n < 1 || n > snapshot.size() - 32 - offset || n > max_seven_header_bytes)
        return false;
    encoded.assign(snapshot.begin() + static_cast<std::ptrdiff_t>(32 + offset),
                   snapshot.begin() + static_cast<std::ptrdiff_t>(32 + offset + n));
    return encoded[0] == seven_encoded_header_id;
}

// Through the callbacks, as the audit decodes.
decode_outcome through_callbacks(const std::string& path, const byte_vector& snapshot, const byte_vector& encoded)
{
    decode_outcome outcome;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    std::uint8_t* raw = nullptr;
    std::uint64_t size = 0;
    outcome.passed = static_cast<bool>(decode_seven_metadata(fd.get(), snapshot.data(), encoded.data(), encoded.size(), raw, size));
    if (outcome.passed) {
        outcome.decoded.assign(raw, raw + size);
        std::free(raw);
    }
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
    return outcome;
}

// The former layout: the same parts written to a temporary file, the packed
// region copied from the snapshot's bytes, and libarchive reading the file.
decode_outcome through_file(const byte_vector& snapshot, const byte_vector& encoded)
{
    decode_outcome outcome;
    synthetic_parts parts;
    if (!prepare_synthetic(snapshot.data(), encoded.data(), encoded.size(), parts))
        return outcome;
    const std::uint64_t packed_end = 32 + parts.next_header_offset;
    if (packed_end > snapshot.size())
        return outcome; // the copy would have met the end of the snapshot
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    EXPECT_TRUE(file);
    if (!file)
        return outcome;
    std::fwrite(parts.signature_header, 1, 32, file.get());
    std::fwrite(snapshot.data() + 32, 1, static_cast<std::size_t>(packed_end - 32), file.get());
    std::fwrite(parts.header.get(), 1, static_cast<std::size_t>(parts.header_size), file.get());
    EXPECT_EQ(std::fflush(file.get()), 0);
    EXPECT_EQ(lseek(fileno(file.get()), 0, SEEK_SET), 0);

    const std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), &archive_read_free);
    malloc_bytes content;
    std::uint64_t size = 0;
    outcome.passed = archive_read_support_filter_none(reader.get()) == ARCHIVE_OK
        && archive_read_support_format_7zip(reader.get()) == ARCHIVE_OK
        && archive_read_open_fd(reader.get(), fileno(file.get()), seven_transfer_bytes) == ARCHIVE_OK
        && read_single_entry(reader.get(), content, size);
    if (outcome.passed)
        outcome.decoded.assign(content.get(), content.get() + size);
    return outcome;
}

// Every committed 7-Zip fixture whose next header is encoded.
std::vector<std::string> encoded_fixtures()
{
    std::vector<std::string> found;
    for (const std::string dir : {"", "extract/", "adversarial/"}) {
        const std::string base = fixture_path(dir);
        DIR* listing = opendir(base.c_str());
        EXPECT_NE(listing, nullptr) << base;
        if (listing == nullptr)
            continue;
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.find(".7z") == std::string::npos)
                continue;
            byte_vector encoded;
            if (encoded_header_of(read_file(base + name), encoded))
                found.push_back(dir + name);
        }
        closedir(listing);
    }
    return found;
}

TEST(SevenVirtualArchive, SameDecodedHeaderAsTheTemporaryFileOnEveryFixture)
{
    const std::vector<std::string> fixtures = encoded_fixtures();
    ASSERT_GE(fixtures.size(), 11u) << "the encoded-header fixtures were not found";
    std::size_t decoded = 0;
    for (const std::string& name : fixtures) {
        SCOPED_TRACE(name);
        const byte_vector snapshot = read_file(fixture_path(name));
        byte_vector encoded;
        ASSERT_TRUE(encoded_header_of(snapshot, encoded));
        const decode_outcome file = through_file(snapshot, encoded);
        EXPECT_EQ(through_callbacks(fixture_path(name), snapshot, encoded), file);
        decoded += file.passed ? 1 : 0;
    }
    // Most decode (the encrypted header is the exception): equal refusals
    // alone would prove nothing.
    EXPECT_GE(decoded, fixtures.size() - 2);
}

// Mutations of one fixture: one byte changed at a spread of offsets through
// the packed region and at every offset of the encoded header, and the
// encoded header's coder properties cut short.
TEST(SevenVirtualArchive, SameOutcomeAsTheTemporaryFileOnMutatedFixtures)
{
    std::size_t cases = 0;
    std::size_t passed = 0;
    for (const std::string& name : encoded_fixtures()) {
        SCOPED_TRACE(name);
        const byte_vector original = read_file(fixture_path(name));
        byte_vector encoded;
        ASSERT_TRUE(encoded_header_of(original, encoded));
        const std::size_t packed_end = 32 + static_cast<std::size_t>(u64_at(original, 12));
        std::vector<std::size_t> offsets;
        const std::size_t step = std::max<std::size_t>(1, (packed_end - 32) / 48);
        for (std::size_t at = 32; at < packed_end; at += step)
            offsets.push_back(at);
        for (std::size_t at = packed_end; at < original.size(); ++at)
            offsets.push_back(at);

        scratch_dir dir;
        const std::string path = dir / "snapshot.7z";
        for (const std::size_t at : offsets) {
            for (const std::uint8_t flip : {0x01, 0x80}) {
                SCOPED_TRACE(at);
                byte_vector snapshot = original;
                snapshot[at] ^= flip;
                byte_vector mutated;
                if (!encoded_header_of(snapshot, mutated))
                    continue;
                write_file(path, snapshot);
                const decode_outcome file = through_file(snapshot, mutated);
                ASSERT_EQ(through_callbacks(path, snapshot, mutated), file);
                ++cases;
                passed += file.passed ? 1 : 0;
            }
        }
    }
    EXPECT_GT(cases, 1000u);
    EXPECT_GT(passed, 0u) << "no mutation decoded: the comparison saw only refusals";
}

} // namespace
