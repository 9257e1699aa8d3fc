// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// A bad envelope through the real binary: exactly the envelope sentence on
// standard error, nothing on standard output, status 2, whatever the staging
// directory, since the archive is judged before the staging directory is.

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "builders/seven_archive.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

// Builds malformed RAR4, RAR5, 7-Zip and unrecognised inputs, then runs the helper process on
// each. Both tests draw on the one table from bad_envelopes and hold every run to the same result
// through expect_envelope_refusal. The first test supplies a freshly made staging directory and
// checks that it stays empty. The second supplies a missing or loosened one, so the envelope
// sentence shows which judgement came first.
const std::string envelope_sentence = refusal_line(refusal::envelope);

struct bad_envelope {
    std::string name;
    byte_vector bytes;
};

std::vector<bad_envelope> bad_envelopes()
{
    rar4_archive four = rar4_archive().file("a.txt", "abc");
    four.trailing = {0x00};
    rar5_archive five = rar5_archive().file("a.txt", "abc");
    five.end.reset();
    // Zeros fill the file to 40 bytes, so the 32-byte signature header is present in full with 8
    // bytes after it.
    byte_vector seven = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04};
    seven.resize(40, 0);
    // One wrong checksum each: the helper that ships compares them all (fuzz
    // builds alone may skip them, common/checksum.h).
    rar4_archive four_crc = rar4_archive().file("a.txt", "abc");
    four_crc.blocks.at(0).bad_crc = true;
    rar5_archive five_crc = rar5_archive().file("a.txt", "abc");
    five_crc.headers.at(0).bad_crc = true;
    seven_archive::layout seven_layout;
    seven_layout.next_header = seven_archive::empty_files_header({"a.txt"});
    const byte_vector seven_sound = seven_archive::whole(seven_layout);
    byte_vector seven_start_crc = seven_sound;
    // Offset 8 follows the 6-byte signature and two version bytes: the stored start header CRC
    // changes while the bytes it covers do not.
    seven_start_crc.at(8) ^= 0x01;
    byte_vector seven_next_crc = seven_sound;
    // Here the covered data changes instead, so both stored CRCs keep their values and the start
    // header still matches its own.
    seven_next_crc.back() ^= 0x01;
    return {
        {"RAR4 with a trailing byte", four.bytes()},
        {"RAR5 without an end header", five.bytes()},
        {"7-Zip with a zero start header", seven},
        {"RAR4 with a wrong file header CRC", four_crc.bytes()},
        {"RAR5 with a wrong file header CRC", five_crc.bytes()},
        {"7-Zip with a wrong start header CRC", seven_start_crc},
        {"7-Zip whose next header does not match its CRC", seven_next_crc},
        {"three bytes", {'R', 'a', 'r'}},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}},
    };
}

void expect_envelope_refusal(const helper_run& run)
{
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.signal, 0);
    // Equality on the whole text also fails a run that prints the right sentence with anything
    // extra around it.
    EXPECT_EQ(run.err, envelope_sentence);
    EXPECT_EQ(run.out, "");
}

TEST(EnvelopeEndToEnd, BadEnvelopeIsRefusedWithItsSentence)
{
    for (const bad_envelope& b : bad_envelopes()) {
        SCOPED_TRACE(b.name);
        scratch_dir dir;
        write_file(dir / "archive", b.bytes);
        const std::string staging = make_staging(dir);
        expect_envelope_refusal(run_extract(dir / "archive", staging));
        EXPECT_TRUE(tree_of(staging).empty()) << "the staging directory was touched";
    }
}

TEST(EnvelopeEndToEnd, EnvelopeIsJudgedBeforeStaging)
{
    for (const bad_envelope& b : bad_envelopes()) {
        SCOPED_TRACE(b.name);
        scratch_dir dir;
        write_file(dir / "archive", b.bytes);
        // This path is never created, so a helper that opened staging first would meet a different
        // fault.
        expect_envelope_refusal(run_extract(dir / "archive", dir / "missing"));
        const std::string open = make_staging(dir, "open");
        ASSERT_EQ(chmod(open.c_str(), 0755), 0);
        expect_envelope_refusal(run_extract(dir / "archive", open));
    }
}

} // namespace
