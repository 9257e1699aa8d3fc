// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The RAR walks read through one window over the snapshot: headers that
// straddle a refill, headers larger than the window and truncations at the
// window's edge are judged exactly as with one read per header, and every
// file header leaves its record (declared size, CRC) in order.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "common/file_checks.h"
#include "envelope/envelope.h"
#include "envelope/judge.h"
#include "envelope/window.h"

namespace {

constexpr std::size_t window = snapshot_window::window_bytes;

struct many_case {
    const char* name;
    byte_vector bytes;
    std::size_t files;
};

// Files of 1 to 97 bytes: about 1,000 headers a window, one on every edge.
std::string body(std::size_t i)
{
    return std::string(1 + i % 97, static_cast<char>('a' + i % 26));
}

TEST(SnapshotWindow, ManyHeadersAcrossRefillsKeepEveryRecord)
{
    constexpr std::size_t files = 3'000;
    rar4_archive four;
    rar5_archive five;
    for (std::size_t i = 0; i < files; ++i) {
        four.file("f" + std::to_string(i), body(i));
        five.file("f" + std::to_string(i), body(i));
    }
    const many_case cases[] = {{"rar4", four.bytes(), files}, {"rar5", five.bytes(), files}};
    for (const many_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.bytes.size(), 3 * window);
        ASSERT_TRUE(envelope_accepts(c.bytes));
        ASSERT_EQ(file_check_count, c.files);
        for (std::size_t i = 0; i < c.files; ++i) {
            const std::string data = body(i);
            ASSERT_EQ(file_checks[i].unpacked_size, data.size()) << i;
            ASSERT_TRUE(file_checks[i].has_crc);
            ASSERT_EQ(file_checks[i].crc, crc32_of(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())) << i;
        }
        // Cut short anywhere around the first refills: always refused.
        for (std::size_t edge : {window, 2 * window}) {
            for (std::size_t cut = edge - 40; cut <= edge + 40; ++cut) {
                const byte_vector shorter(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
                EXPECT_FALSE(envelope_accepts(shorter)) << cut;
            }
        }
    }
}

TEST(SnapshotWindow, HeaderLargerThanTheWindowIsReadWhole)
{
    // A RAR5 file header of more than 64 KiB (an extra record of undefined
    // type), between small ones; its CRC covers the bytes past the window.
    rar5_file_options big;
    big.extra = rar5_record(99, byte_vector(window + 1'000, 0x5A));
    rar5_archive a = rar5_archive().file("a", "x").file("b", "yy", big).file("c", "zzz");
    EXPECT_TRUE(envelope_accepts(a.bytes()));
    EXPECT_EQ(file_check_count, 3u);
    EXPECT_EQ(file_checks[2].unpacked_size, 3u);
    a.headers[1].bad_crc = true;
    EXPECT_FALSE(envelope_accepts(a.bytes()));
}

} // namespace
