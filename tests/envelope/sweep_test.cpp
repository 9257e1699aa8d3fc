// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Every one-bit flip and every truncation of small valid archives. A flip is
// accepted exactly when it lands in bytes that no rule covers: packed file
// data (never read) and, for 7-Zip, the minor version and the packed streams.

#include <gtest/gtest.h>

#include <string>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "envelope/judge.h"

namespace {

using spans = std::vector<std::pair<std::size_t, std::size_t>>;

// One valid archive with the byte ranges in which a flip must still be accepted; every offset
// outside them must refuse all eight single-bit flips.
struct fixture {
    std::string name;
    byte_vector bytes;
    spans unchecked; // [begin, end) of bytes a flip may change unnoticed
};

// The RAR builders fill in the unchecked ranges while they lay out the bytes, so the ranges follow
// a changed entry; the 7-Zip ranges are set by hand.
std::vector<fixture> fixtures()
{
    std::vector<fixture> out;
    {
        fixture f{"RAR4", {}, {}};
        f.bytes = rar4_archive().dir("docs").file("docs/a.txt", "abc").file("b", "hello").bytes(&f.unchecked);
        out.push_back(f);
    }
    {
        fixture f{"RAR4 large", {}, {}};
        rar4_file_options large;
        large.large = true;
        large.after_name = byte_vector(8, 0x33);
        f.bytes = rar4_archive().file("x.bin", "data", large).bytes(&f.unchecked);
        out.push_back(f);
    }
    {
        fixture f{"RAR5", {}, {}};
        rar5_file_options o;
        o.mtime = true;
        o.extra = rar5_record(rar5::record_time, {0x03, 1, 2, 3, 4});
        rar5_archive a;
        a.main->extra = rar5_record(rar5::record_locator, {0x01, 0x10});
        f.bytes = a.dir("docs").file("docs/a.txt", "abc", o).file("b", "hello").bytes(&f.unchecked);
        out.push_back(f);
    }
    {
        fixture f{"7-Zip", {}, {}};
        seven_archive a;
        a.packed = {'p', 'a', 'c', 'k'};
        a.next = {0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x04, 0x00, 0x00, 0x00};
        f.bytes = a.bytes();
        // Offset 7 is the minor version. The packed streams start right after the 32-byte
        // signature header, so the four bytes here give [32, 36).
        f.unchecked = {{7, 8}, {32, 32 + a.packed.size()}};
        out.push_back(f);
    }
    return out;
}

// The end is exclusive: with {32, 36}, offset 35 is unchecked and 36 is not.
bool unchecked(const spans& s, std::size_t at)
{
    for (const auto& [begin, end] : s)
        if (at >= begin && at < end)
            return true;
    return false;
}

TEST(EnvelopeSweep, EveryBitFlipIsRefusedUnlessItMissesEveryRule)
{
    for (const fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        // Without this, an archive refused as built would make nearly every refused flip below
        // pass for the wrong reason.
        ASSERT_TRUE(envelope_accepts(f.bytes));
        ASSERT_FALSE(f.unchecked.empty()) << "the sweep would not show that data is skipped";
        for (std::size_t at = 0; at < f.bytes.size(); ++at)
            for (int bit = 0; bit < 8; ++bit) {
                byte_vector flipped = f.bytes;
                flipped[at] ^= static_cast<std::uint8_t>(1u << bit);
                // Equality tests both directions: a flip accepted in a covered byte fails, and so
                // does one refused in an unchecked byte.
                EXPECT_EQ(envelope_accepts(flipped), unchecked(f.unchecked, at)) << "byte " << at << " bit " << bit;
            }
    }
}

TEST(EnvelopeSweep, EveryTruncationIsRefused)
{
    for (const fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(envelope_accepts(f.bytes));
        // Starts at the empty input and stops one byte short of the whole archive, which was just
        // accepted.
        for (std::size_t n = 0; n < f.bytes.size(); ++n)
            EXPECT_FALSE(envelope_accepts(byte_vector(f.bytes.begin(), f.bytes.begin() + static_cast<long>(n))))
                << "first " << n << " bytes";
    }
}

} // namespace
