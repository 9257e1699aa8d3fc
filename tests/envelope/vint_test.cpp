// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "builders/bytes.h"
#include "envelope/envelope_internal.h"

namespace {

struct vint_case {
    const char* name;
    byte_vector bytes;
    std::size_t limit;      // bytes the decoder may read
    std::size_t start;
    bool decodes;
    std::uint64_t value;    // when decodes
    std::size_t end;        // when decodes
};

constexpr std::uint64_t sentinel = 0xDEAD'BEEF'DEAD'BEEF;

TEST(Vint, DecodesOrRefusesEachEncoding)
{
    const byte_vector eight_continued(8, 0x80);
    auto long_form = [](std::size_t n, std::uint8_t fill, std::uint8_t last) {
        byte_vector b(n - 1, fill);
        b.push_back(last);
        return b;
    };
    const std::vector<vint_case> cases = {
        {"zero", {0x00}, 1, 0, true, 0, 1},
        {"largest one byte", {0x7F}, 1, 0, true, 127, 1},
        {"two bytes", {0x80, 0x01}, 2, 0, true, 128, 2},
        {"longer than needed zero", {0x80, 0x00}, 2, 0, true, 0, 2},
        {"stops at the clear bit", {0x05, 0xFF}, 2, 0, true, 5, 1},
        {"from a later position", {0xFF, 0xAC, 0x02}, 3, 1, true, 300, 3},
        {"eight bytes, the largest value", long_form(8, 0xFF, 0x7F), 8, 0, true, (std::uint64_t{1} << 56) - 1, 8},
        {"eight bytes for zero", long_form(8, 0x80, 0x00), 8, 0, true, 0, 8},
        // libarchive reads eight bytes and takes a ninth as consumed unread:
        // nine or ten byte forms read differently there, so they are refused.
        {"nine bytes for zero", long_form(9, 0x80, 0x00), 9, 0, false, 0, 0},
        {"nine bytes highest bits", long_form(9, 0xFF, 0x7F), 9, 0, false, 0, 0},
        {"ten bytes, bit 63", long_form(10, 0x80, 0x01), 10, 0, false, 0, 0},
        {"ten bytes all ones", long_form(10, 0xFF, 0x01), 10, 0, false, 0, 0},
        {"empty", {}, 0, 0, false, 0, 0},
        {"position at the limit", {0x00}, 1, 1, false, 0, 0},
        {"position past the limit", {0x00, 0x00}, 1, 2, false, 0, 0},
        {"continues into the limit", {0x80}, 1, 0, false, 0, 0},
        {"limit shorter than the bytes", {0x80, 0x01}, 1, 0, false, 0, 0},
        {"eight continued bytes at the limit", eight_continued, 8, 0, false, 0, 0},
    };
    for (const vint_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t position = c.start;
        std::uint64_t value = sentinel;
        const std::span<const std::uint8_t> bytes(c.bytes.data(), c.limit);
        ASSERT_EQ(vint(bytes, position, value), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(position, c.end);
        } else {
            EXPECT_EQ(value, sentinel) << "a failed decode stored a value";
        }
    }
}

// Every value below 2^56 written by the shortest encoding decodes back to
// itself and consumes exactly its bytes; every value from 2^56 on needs nine
// bytes or more and is refused.
TEST(Vint, RoundTripsEveryWidth)
{
    for (unsigned bit = 0; bit < 64; ++bit) {
        for (const std::uint64_t v : {std::uint64_t{1} << bit, (std::uint64_t{1} << bit) - 1}) {
            byte_vector b;
            std::uint64_t rest = v;
            do {
                b.push_back(static_cast<std::uint8_t>((rest & 0x7F) | (rest > 0x7F ? 0x80 : 0)));
                rest >>= 7;
            } while (rest != 0);
            std::size_t position = 0;
            std::uint64_t value = 0;
            const bool fits = v < (std::uint64_t{1} << 56);
            ASSERT_EQ(vint(b, position, value), fits) << v;
            if (fits) {
                EXPECT_EQ(value, v);
                EXPECT_EQ(position, b.size());
            }
        }
    }
}

} // namespace
