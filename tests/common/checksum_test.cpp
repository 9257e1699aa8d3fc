// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The checksum comparison every walk uses. Fuzz builds may make it succeed
// always; they never compile these tests, so the default, sanitizer and
// benchmark builds are held here to compare for real.

#include <gtest/gtest.h>

#include <cstdint>

#include "common/checksum.h"

namespace {

static_assert(!checksums_skipped, "only a fuzz build may skip checksum comparisons");

TEST(ChecksumMatches, OnlyEqualValuesMatch)
{
    struct row {
        const char* name;
        std::uint32_t expected;
        std::uint32_t actual;
        bool matches;
    };
    const row rows[] = {
        {"equal", 0xCBF4'3926, 0xCBF4'3926, true},
        {"both zero", 0, 0, true},
        {"lowest bit differs", 0xCBF4'3926, 0xCBF4'3927, false},
        {"highest bit differs", 0x0000'1234, 0x8000'1234, false},
        {"16-bit value against the full CRC", 0x3926, 0xCBF4'3926, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(checksum_matches(r.expected, r.actual), r.matches);
    }
}

} // namespace
