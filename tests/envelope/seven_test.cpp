// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "envelope/envelope_internal.h"
#include "envelope/judge.h"

namespace {

using envelope_limits::checksum_chunk_bytes;
using envelope_limits::max_next_header_bytes;
using enum fault_rule;
// A short name for the value that means no rule refused, so the tables can state acceptance and
// refusal in the same column.
constexpr fault_rule accepted = fault_rule::none;

// One edit to a default archive and the rule expected to refuse it. Naming the rule is stricter
// than expecting a refusal: it also fails when a different check catches the input first.
struct seven_case {
    const char* name;
    std::function<void(seven_envelope&)> change;
    fault_rule refused_by; // accepted (none) when no rule may refuse
};

TEST(SevenStartHeader, JudgesEachRule)
{
    // The next header must end exactly at the end of the file, so a size one too small and one too
    // large both fall under the trailing rule. An offset one too high still points into the file
    // and ends there as well; an offset of 1 << 20 more points outside it and is caught earlier,
    // by the offset rule.
    const std::vector<seven_case> cases = {
        {"valid", [](seven_envelope&) {}, accepted},
        {"no packed bytes", [](seven_envelope& a) { a.packed.clear(); }, accepted},
        {"major version 1", [](seven_envelope& a) { a.major = 1; }, seven_start_version},
        {"major version 0xFF", [](seven_envelope& a) { a.major = 0xFF; }, seven_start_version},
        {"minor version 0", [](seven_envelope& a) { a.minor = 0; }, accepted},
        {"minor version 0xFF", [](seven_envelope& a) { a.minor = 0xFF; }, accepted},
        {"start header CRC flipped", [](seven_envelope& a) { a.bad_start_crc = true; }, seven_start_crc},
        {"next header CRC flipped", [](seven_envelope& a) { a.bad_next_crc = true; }, seven_start_next_crc},
        {"one trailing byte", [](seven_envelope& a) { a.trailing = {0x00}; }, seven_start_trailing},
        {"a second archive after it", [](seven_envelope& a) { a.trailing = seven_envelope{}.bytes(); }, seven_start_trailing},
        {"next header one byte short of the end", [](seven_envelope& a) { a.next_size_delta = -1; }, seven_start_trailing},
        {"next header one byte past the end", [](seven_envelope& a) { a.next_size_delta = 1; }, seven_start_trailing},
        {"next header offset one past its start", [](seven_envelope& a) { a.extra_next_offset = 1; }, seven_start_trailing},
        {"next header offset beyond the file", [](seven_envelope& a) { a.extra_next_offset = 1u << 20; }, seven_start_next_offset},
        // 32 + NextHeaderOffset wraps to 3: an unguarded sum would pass a bound.
        {"next header offset wraps", [](seven_envelope& a) { a.extra_next_offset = ~std::uint64_t{0} - 31; },
         seven_start_next_offset},
        {"next header size wraps", [](seven_envelope& a) { a.next_size_delta = -5; }, seven_start_trailing},
        {"empty next header", [](seven_envelope& a) { a.next.clear(); }, seven_start_next_size},
    };
    for (const seven_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new envelope for each row, so an edit cannot carry over into the next one.
        seven_envelope a;
        c.change(a);
        EXPECT_EQ(envelope_rule(a.bytes()), c.refused_by);
    }
}

TEST(SevenStartHeader, ThirtyTwoBytesWithEmptyNextHeaderIsRefused)
{
    seven_envelope a;
    a.packed.clear();
    a.next.clear();
    const byte_vector bytes = a.bytes();
    // Offset and size are both 0, so the empty next header ends exactly at the end of the file and
    // the trailing rule has nothing to object to. The assertion makes sure the builder wrote the
    // bare signature header.
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(envelope_rule(bytes), seven_start_next_size);
}

TEST(SevenStartHeader, ShorterThanTheSignatureHeaderIsRefused)
{
    const byte_vector valid = seven_envelope{}.bytes();
    // Starts at 8 because shorter input is refused as envelope_short before the format is known;
    // 31 is the longest length that still lacks part of the signature header.
    for (std::size_t n = 8; n < 32; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(envelope_rule(byte_vector(valid.begin(), valid.begin() + static_cast<long>(n))), seven_start_short);
    }
}

// The next header is checksummed in chunks of checksum_chunk_bytes; a flip in
// the first byte of a following chunk, or in its last byte, must still count.
TEST(SevenStartHeader, ChecksumsTheNextHeaderAcrossChunks)
{
    struct size_case {
        std::size_t size;
        fault_rule refused_by;
    };
    // The sizes lie just below, on and just above one chunk, then beyond two chunks with a partial
    // third, and finally at the size limit and one past it.
    const std::vector<size_case> sizes = {
        {1, accepted},
        {checksum_chunk_bytes - 1, accepted},
        {checksum_chunk_bytes, accepted},
        {checksum_chunk_bytes + 1, accepted},
        {2 * checksum_chunk_bytes + 7, accepted},
        {max_next_header_bytes, accepted},
        {max_next_header_bytes + 1, seven_start_next_size},
    };
    for (const size_case& s : sizes) {
        SCOPED_TRACE(s.size);
        seven_envelope a;
        a.next.resize(s.size);
        // Neighbouring bytes differ (7, 138, 13 and so on), so the content is not one repeated
        // value. The builder stores the CRC of exactly these bytes.
        for (std::size_t i = 0; i < s.size; ++i)
            a.next[i] = static_cast<std::uint8_t>(i * 131 + 7);
        byte_vector bytes = a.bytes();
        EXPECT_EQ(envelope_rule(bytes), s.refused_by);
        // A header over the limit is refused for its size, so flipping a byte in it would say
        // nothing about the checksum.
        if (s.refused_by != accepted)
            continue;
        // The CRC stored is the one of the whole header; change a byte the
        // last chunk holds and the checksum must notice.
        for (const std::size_t at : {std::size_t{0}, s.size - 1, s.size > checksum_chunk_bytes ? checksum_chunk_bytes : 0}) {
            byte_vector flipped = bytes;
            // The next header is the tail of the file, so its byte 0 is at bytes.size() - s.size.
            // Flipping one bit is enough, as a CRC32 changes with any single-bit error. For a
            // header of one chunk or less, the third position falls back to byte 0.
            flipped[bytes.size() - s.size + at] ^= 0x40;
            EXPECT_EQ(envelope_rule(flipped), seven_start_next_crc) << "flip at next header byte " << at;
        }
    }
}

TEST(Dispatch, RefusesAnythingButTheThreeSignaturesAtOffsetZero)
{
    const byte_vector rar5_valid = rar5_archive().file("a", "abc").bytes();
    byte_writer stub;
    // A complete, valid archive behind 64 other bytes. It must be refused although its marker is
    // present, because the signature counts only at offset zero.
    stub.text("MZ").raw(byte_vector(62, 0)).raw(rar5_valid);
    byte_writer rar_version_two;
    // Only the 8 marker bytes are replaced; all headers behind them stay valid, so the refusal
    // depends on the marker's version byte alone.
    rar_version_two.raw({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x02, 0x00}).raw(
        byte_vector(rar5_valid.begin() + 8, rar5_valid.end()));
    byte_vector tar(1024, 0);
    std::copy_n("a.txt", 5, tar.begin());
    // The tar magic sits at offset 257. Six characters are copied so that the terminating NUL of
    // the literal is included.
    std::copy_n("ustar", 6, tar.begin() + 257);
    byte_writer seven_behind_stub;
    seven_behind_stub.text("#!/bin/sh\nexit 0\n").raw(seven_envelope{}.bytes());

    struct dispatch_case {
        const char* name;
        byte_vector bytes;
        fault_rule refused_by;
    };
    // The marker alone gets a rule of its own: its signature is recognised, but no header follows.
    // The other refused rows fail at the signature.
    const std::vector<dispatch_case> cases = {
        {"RAR5 archive", rar5_valid, accepted},
        {"7-Zip archive", seven_envelope{}.bytes(), accepted},
        {"RAR5 marker alone", byte_vector(rar5_valid.begin(), rar5_valid.begin() + 8), envelope_marker_only},
        {"Rar! 1A 07 02", rar_version_two.bytes, envelope_signature},
        {"ZIP", {'P', 'K', 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, envelope_signature},
        {"gzip", {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x03, 0x00}, envelope_signature},
        {"tar", tar, envelope_signature},
        {"RAR5 behind an executable stub", stub.bytes, envelope_signature},
        {"7-Zip behind a script stub", seven_behind_stub.bytes, envelope_signature},
        {"eight zero bytes", byte_vector(8, 0), envelope_signature},
    };
    for (const dispatch_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(envelope_rule(c.bytes), c.refused_by);
    }
}

// A read that fails (here: the file is shorter than the size it was admitted
// with) refuses at once: nothing read before it, or garbage, is judged.
TEST(Dispatch, RefusesAtTheReadThatFails)
{
    const byte_vector seven = seven_envelope{}.bytes();
    const byte_vector rar4 = rar4_archive().file("a", "abc").bytes();
    const byte_vector rar5 = rar5_archive().file("a", "abc").bytes();
    // Cuts an archive to its first n bytes. Each row passes the cut bytes together with the full
    // length, so the size checks pass and the read itself comes up short.
    auto first = [](const byte_vector& b, std::size_t n) { return byte_vector(b.begin(), b.begin() + static_cast<long>(n)); };
    struct read_case {
        const char* name;
        byte_vector bytes;
        std::uint64_t claimed_size;
    };
    // Each cut ends inside a different read. 7 + 3 is the RAR4 marker and 3 bytes of the first
    // block, 8 + 3 the RAR5 marker and 3 bytes of the first header.
    const std::vector<read_case> cases = {
        {"the signature probe", first(seven, 5), seven.size()},
        {"the 7-Zip signature header", first(seven, 8), seven.size()},
        {"the 7-Zip next header", first(seven, seven.size() - 1), seven.size()},
        {"a RAR4 block prefix", first(rar4, 7 + 3), rar4.size()},
        {"a RAR5 header probe", first(rar5, 8 + 3), rar5.size()},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(envelope_fault(c.bytes, c.claimed_size).rule, envelope_read);
        EXPECT_NE(envelope_fault(c.bytes).rule, accepted); // and refused at its true size too
    }
}

TEST(Dispatch, RefusesOneToSevenBytesWhateverTheyHold)
{
    // The heads include real signatures on purpose. At 7 bytes the 7-Zip signature and the RAR4
    // marker are already complete, and the answer must still be envelope_short, so the length is
    // judged before the content.
    const std::vector<byte_vector> heads = {
        seven_envelope{}.bytes(),
        {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00, 0x00},
        rar5_archive().file("a", "abc").bytes(),
        byte_vector(8, 0xFF),
    };
    for (const byte_vector& head : heads)
        for (std::size_t n = 1; n < 8; ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(envelope_rule(byte_vector(head.begin(), head.begin() + static_cast<long>(n))), envelope_short);
        }
}

} // namespace
