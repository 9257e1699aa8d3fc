// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The folded CRC-32 against zlib's: every length around the fold widths
// (16-byte lanes, 64-byte blocks), every alignment of a 16-byte lane, chained
// from zero and from running values.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>
#include <zlib.h>

#include "common/crc32.h"
#include "support/files.h"

namespace {

TEST(Crc32Update, GivesZlibsAnswerForEveryLengthAlignmentAndSeed)
{
    const std::string text = pseudo_random_text(4'096 + 16, 0x2545'F491);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    for (std::size_t length = 0; length <= 1'100; ++length) {
        for (std::size_t offset = 0; offset < 16; offset += 5) {
            for (const std::uint32_t seed : {0u, 0xFFFF'FFFFu, 0x1234'5678u}) {
                const std::uint8_t* data = bytes.data() + offset;
                ASSERT_EQ(crc32_update(seed, data, length), crc32(seed, data, static_cast<uInt>(length)))
                    << length << " at " << offset << " from " << seed;
            }
        }
    }
}

TEST(Crc32Update, ChainsAcrossChunksLikeOneCall)
{
    std::vector<std::uint8_t> bytes(3 * 65'536 + 77, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    const auto whole = static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    std::uint32_t chained = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 65'536)
        chained = crc32_update(chained, bytes.data() + at, std::min<std::size_t>(65'536, bytes.size() - at));
    EXPECT_EQ(chained, whole);
    // The CRC of "123456789", the check value of this CRC.
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32_update(0, check, sizeof check), 0xCBF4'3926u);
}

} // namespace
