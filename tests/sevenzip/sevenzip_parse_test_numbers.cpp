// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// snum: every first-byte class, non-minimal forms, truncations.

#include "builders/seven_header.h"
#include "sevenzip/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

// Sentinel put in the output before a read, so a reader that stores a partial result and then
// fails is caught. No expected value equals it, so a success that stores nothing shows up too.
constexpr std::uint64_t untouched = 0xDEAD'BEEF'DEAD'BEEFull;

struct number_case {
    std::string name;
    byte_vector bytes;
    bool ok;
    std::uint64_t value; // when ok
};

// Rows print as their names in test output.
void PrintTo(const number_case& row, std::ostream* os)
{
    *os << row.name;
}

class snum_table : public testing::TestWithParam<number_case> {};

TEST_P(snum_table, reads_value_and_stops_after_its_bytes)
{
    const number_case& c = GetParam();
    // A trailing byte shows the reader takes exactly its own bytes.
    byte_vector buffer = c.bytes;
    buffer.push_back(0x5A);
    // The length leaves out the 0x5A, so that byte is real memory but outside the cursor. For the
    // row {0x80}, a reader that ignored the length would take it and report 90 instead of failing.
    seven_cursor cursor{buffer.data(), c.bytes.size(), 0};
    std::uint64_t value = untouched;
    const int result = snum(cursor, value);
    if (c.ok) {
        ASSERT_EQ(result, 1);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(cursor.position, c.bytes.size());
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(value, untouched);
    }
}

byte_vector with_ff(std::uint8_t first, std::size_t n)
{
    // With all payload bits set in the first byte this gives the largest value of a width. With n
    // one short of what the first byte asks for it gives a truncation: 0xF0 needs four more bytes
    // and the row supplies three.
    byte_vector v{first};
    v.insert(v.end(), n, 0xFF);
    return v;
}

constexpr std::uint64_t all_ones = ~std::uint64_t{0};

// The leading one bits of the first byte count the bytes that follow. Those are little-endian, and
// the bits left in the first byte go above them. {0xC1, 0x02, 0x03} has two leading ones, so the
// low part is 0x0302 and the remaining 1 lands at bit 16, giving 0x010302. The value in failing
// rows is not looked at.
INSTANTIATE_TEST_SUITE_P(
    classes, snum_table,
    testing::Values(
        number_case{"zero", {0x00}, true, 0},
        number_case{"one_byte_max", {0x7F}, true, 127},
        number_case{"two_byte_128", {0x80, 0x80}, true, 128},
        number_case{"two_byte_non_minimal_5", {0x80, 0x05}, true, 5},
        number_case{"two_byte_max", {0xBF, 0xFF}, true, 16'383},
        number_case{"two_byte_high_bits", {0x81, 0x02}, true, 0x0102},
        number_case{"three_byte", {0xC1, 0x02, 0x03}, true, 0x01'0302},
        number_case{"three_byte_max", with_ff(0xDF, 2), true, (std::uint64_t{1} << 21) - 1},
        number_case{"four_byte", {0xE1, 0x02, 0x03, 0x04}, true, 0x0104'0302},
        number_case{"four_byte_max", with_ff(0xEF, 3), true, (std::uint64_t{1} << 28) - 1},
        number_case{"five_byte", {0xF1, 0x02, 0x03, 0x04, 0x05}, true, 0x01'0504'0302},
        number_case{"five_byte_max", with_ff(0xF7, 4), true, (std::uint64_t{1} << 35) - 1},
        number_case{"six_byte_max", with_ff(0xFB, 5), true, (std::uint64_t{1} << 42) - 1},
        number_case{"seven_byte", {0xFD, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, true, 0x0001'0605'0403'0201},
        number_case{"seven_byte_max", with_ff(0xFD, 6), true, (std::uint64_t{1} << 49) - 1},
        number_case{"eight_byte_max", with_ff(0xFE, 7), true, (std::uint64_t{1} << 56) - 1},
        number_case{"eight_byte_low", {0xFE, 0x01, 0, 0, 0, 0, 0, 0}, true, 1},
        number_case{"nine_byte_max", with_ff(0xFF, 8), true, all_ones},
        number_case{"nine_byte_top_bit", {0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0x80}, true, 0x8000'0000'0000'0001ull},
        number_case{"empty", {}, false, 0},
        number_case{"two_byte_truncated", {0x80}, false, 0},
        number_case{"three_byte_truncated", {0xC0, 0x01}, false, 0},
        number_case{"four_byte_truncated", {0xE0, 0x01, 0x02}, false, 0},
        number_case{"five_byte_truncated", with_ff(0xF0, 3), false, 0},
        number_case{"six_byte_truncated", with_ff(0xF8, 4), false, 0},
        number_case{"seven_byte_truncated", with_ff(0xFC, 5), false, 0},
        number_case{"eight_byte_truncated", with_ff(0xFE, 6), false, 0},
        number_case{"nine_byte_truncated", with_ff(0xFF, 7), false, 0}),
    [](const testing::TestParamInfo<number_case>& row) { return row.param.name; });

// The builder's encoder and the reader agree at the top and bottom of every
// width, non-minimal widths included.
TEST(snum, reads_every_width_the_builder_writes)
{
    for (unsigned extra = 0; extra <= 8; ++extra) {
        // Each following byte adds 8 bits and costs the first byte one, so 2 extra bytes give 16 +
        // 5 = 21. For 8 the formula would yield 63, since the first byte has no payload bit left
        // to lose, hence the other branch.
        const unsigned bits = extra >= 7 ? 8 * extra : 8 * extra + 7 - extra;
        // Shifting a 64-bit value by 64 is undefined, so the full width uses all_ones directly.
        const std::uint64_t top = bits >= 64 ? all_ones : (std::uint64_t{1} << bits) - 1;
        // top / 2 + 1 is the highest bit alone, 64 for the 7-bit width.
        for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, top / 2 + 1, top}) {
            const byte_vector bytes = seven::number(v, extra);
            ASSERT_EQ(bytes.size(), extra + 1);
            seven_cursor cursor{bytes.data(), bytes.size(), 0};
            std::uint64_t value = untouched;
            ASSERT_EQ(snum(cursor, value), 1) << "extra " << extra;
            EXPECT_EQ(value, v) << "extra " << extra;
            EXPECT_EQ(cursor.position, bytes.size());
        }
    }
}

TEST(snum, reads_at_the_cursor_position_and_fails_at_the_end)
{
    // Starting at index 1 passes over 0x11. The pair 0x80 0x80 gives 128 and moves to index 3,
    // then 0x22 is a one-byte number and moves to 4, the end.
    const byte_vector bytes{0x11, 0x80, 0x80, 0x22};
    seven_cursor cursor{bytes.data(), bytes.size(), 1};
    std::uint64_t value = untouched;
    ASSERT_EQ(snum(cursor, value), 1);
    EXPECT_EQ(value, 128u);
    ASSERT_EQ(snum(cursor, value), 1);
    EXPECT_EQ(value, 0x22u);
    std::uint64_t after = untouched;
    EXPECT_EQ(snum(cursor, after), 0);
    EXPECT_EQ(after, untouched);
}

TEST(seven_cursor_steps, skip_to_the_end_passes_and_one_past_fails)
{
    const byte_vector bytes(10, 0);
    seven_cursor cursor{bytes.data(), bytes.size(), 3};
    EXPECT_FALSE(seven_skip(cursor, 8));
    EXPECT_FALSE(seven_skip(cursor, all_ones)); // would wrap if added first
    // Landing on 10 also shows that the two failed skips left the position at 3.
    ASSERT_TRUE(seven_skip(cursor, 7));
    EXPECT_EQ(cursor.position, 10u);
    std::uint8_t b = 0;
    EXPECT_FALSE(seven_take(cursor, b));
    EXPECT_TRUE(seven_skip(cursor, 0));
}

} // namespace
