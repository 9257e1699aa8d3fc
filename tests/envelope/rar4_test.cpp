// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "envelope/envelope_internal.h"
#include "envelope/judge.h"
#include "common/raw_name.h"

namespace {

using enum fault_rule;
// Feeds built archives to the envelope walk and checks which rule refuses each one, so a case
// refused for the wrong reason fails too. Most tests are tables of rar4_case: changed and
// file_with wrap an archive recipe in a function, and run_cases builds and judges each in turn.
// The last two tests stand apart, one computing a packed size from block positions and the other
// applying the file header cap to RAR4 and RAR5 alike.
constexpr fault_rule accepted = fault_rule::none;

using envelope_limits::max_file_headers;

// The accepting shape: marker, MAIN_HEAD, one FILE_HEAD with its data, and
// ENDARC_HEAD ending at the last byte. Each case changes one thing.
rar4_archive one_file()
{
    return rar4_archive().file("docs/a.txt", "abc");
}

struct rar4_case {
    std::string name;
    std::function<byte_vector()> build;
    fault_rule refused_by; // the rule that must refuse the bytes; accepted (none) when none may
};

// The change is captured by value and applied to a fresh one_file each time build is called, so
// cases share no archive and may outlive the caller's locals. In one_file, blocks[0] is the
// FILE_HEAD; the main and end blocks are held apart as main and end, and either can be reset.
rar4_case changed(std::string name, std::function<void(rar4_archive&)> change, fault_rule refused_by)
{
    return {name, [change] {
                rar4_archive a = one_file();
                change(a);
                return a.bytes();
            },
            refused_by};
}

// Unlike changed, this starts from an archive holding only the described file, with the data
// "abc". Options act while the header is built; change then edits the finished block, which allows
// flags and body lengths that the options would not produce together. An empty change is skipped,
// since calling an empty std::function throws.
rar4_case file_with(std::string name, std::string name_bytes, rar4_file_options options, fault_rule refused_by,
                    std::function<void(rar4_block&)> change = {})
{
    return {name, [=] {
                rar4_archive a;
                a.file(name_bytes, "abc", options);
                if (change)
                    change(a.blocks.back());
                return a.bytes();
            },
            refused_by};
}

void run_cases(const std::vector<rar4_case>& cases)
{
    for (const rar4_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(rule_name(envelope_rule(c.build())), rule_name(c.refused_by));
    }
}

TEST(Rar4Walk, ChainOfBlocks)
{
    run_cases({
        changed("one file", [](rar4_archive&) {}, accepted),
        changed("directory and files", [](rar4_archive& a) { a.dir("docs").file("b.txt", "hello"); }, accepted),
        changed("empty file", [](rar4_archive& a) { a.file("empty", ""); }, accepted),
        changed("without MAIN_HEAD", [](rar4_archive& a) { a.main.reset(); }, accepted),
        changed("MAIN_HEAD twice", [](rar4_archive& a) { a.blocks.insert(a.blocks.begin(), rar4_main_head()); }, accepted),
        changed("MAIN_HEAD after the files", [](rar4_archive& a) { a.block(rar4_main_head()); }, accepted),
        {"no FILE_HEAD", [] { return rar4_archive().bytes(); }, rar4_no_files},
        {"only a directory", [] { return rar4_archive().dir("docs").bytes(); }, accepted},
        changed("one trailing byte", [](rar4_archive& a) { a.trailing = {0x00}; }, rar4_end_not_last),
        changed("trailing zeros", [](rar4_archive& a) { a.trailing = byte_vector(64, 0); }, rar4_end_not_last),
        changed("a second end block", [](rar4_archive& a) { a.trailing = encode(rar4_end_head()); }, rar4_end_not_last),
        changed("no end block, file ends after packed data", [](rar4_archive& a) { a.end.reset(); }, rar4_no_end),
        changed("no end block, file ends after MAIN_HEAD",
                [](rar4_archive& a) {
                    // The file now stops exactly at the end of a block that has no data, so the
                    // missing end must be noticed there as well as after packed data.
                    a.end.reset();
                    a.block(rar4_main_head());
                },
                rar4_no_end),
        {"end block cut short",
         [] {
             // The end block is 7 bytes, so dropping one leaves 6, too few for a block prefix.
             byte_vector b = one_file().bytes();
             b.pop_back();
             return b;
         },
         rar4_truncated},
        changed("last header cut short",
                [](rar4_archive& a) {
                    a.end.reset();
                    byte_vector head = encode(rar4_file_head("b", {}));
                    // Twenty bytes hold the whole 7-byte prefix, but its HEAD_SIZE is 33 for a
                    // one-byte name. The refusal is therefore about the header size and not a
                    // truncated prefix.
                    head.resize(20);
                    a.trailing = head;
                },
                rar4_head_size),
        changed("fewer than 7 bytes where a block should start",
                [](rar4_archive& a) {
                    a.end.reset();
                    a.trailing = {0x00, 0x00, 0x7B, 0x00, 0x00, 0x07};
                },
                rar4_truncated),
    });
}

TEST(Rar4Walk, BlockPrefix)
{
    // The end block pins the bounds of HEAD_SIZE: 7 is the bare prefix, 6 is below it, and 8
    // reaches one byte past the file. A longer body is accepted when HEAD_SIZE and HEAD_CRC agree
    // with it, so the walk must advance by the stated size and not a fixed one.
    run_cases({
        changed("HEAD_CRC of MAIN_HEAD", [](rar4_archive& a) { a.main->bad_crc = true; }, rar4_header_crc),
        changed("HEAD_CRC of FILE_HEAD", [](rar4_archive& a) { a.blocks[0].bad_crc = true; }, rar4_header_crc),
        changed("HEAD_CRC of ENDARC_HEAD", [](rar4_archive& a) { a.end->bad_crc = true; }, rar4_header_crc),
        changed("HEAD_SIZE 7 on ENDARC_HEAD", [](rar4_archive& a) { a.end->head_size = 7; }, accepted),
        changed("HEAD_SIZE 6", [](rar4_archive& a) { a.end->head_size = 6; }, rar4_head_size),
        changed("HEAD_SIZE 0", [](rar4_archive& a) { a.end->head_size = 0; }, rar4_head_size),
        changed("HEAD_SIZE past the end of the file", [](rar4_archive& a) { a.end->head_size = 8; }, rar4_head_size),
        changed("HEAD_SIZE 65535", [](rar4_archive& a) { a.main->head_size = 0xFFFF; }, rar4_head_size),
        changed("MAIN_HEAD with a longer body", [](rar4_archive& a) { a.main->body.resize(40, 0x11); }, accepted),
        changed("ENDARC_HEAD with a longer body", [](rar4_archive& a) { a.end->body = {1, 2, 3, 4}; }, accepted),
    });
}

TEST(Rar4Walk, BlockTypes)
{
    std::vector<rar4_case> cases = {changed("file block", [](rar4_archive&) {}, accepted)};
    for (const std::uint8_t type : {rar4::marker_head, rar4::comment_head, std::uint8_t{0x76}, rar4::subblock_head,
                                    rar4::protect_head, std::uint8_t{0x79}, rar4::newsub_head, std::uint8_t{0x00},
                                    std::uint8_t{0xFF}}) {
        cases.push_back(changed("block type " + std::to_string(type),
                                [type](rar4_archive& a) {
                                    rar4_block b;
                                    b.type = type;
                                    // With the 7-byte prefix this makes a 13-byte block that fits
                                    // in the file, leaving the type as the thing to refuse.
                                    b.body = byte_vector(6, 0);
                                    a.block(b);
                                },
                                rar4_block_type));
    }
    run_cases(cases);
}

TEST(Rar4Walk, Flags)
{
    auto file_flags = [](std::string name, std::uint16_t flags, fault_rule refused_by) {
        rar4_file_options o;
        o.flags = flags;
        return file_with(name, "a", o, refused_by);
    };
    // Where two flags are both refusable, the expected rule fixes the precedence: encryption is
    // reported ahead of volume or continuation flags. The last case clears ADD_SIZE on a file
    // block and is still accepted, so its 3 data bytes must be skipped regardless of that flag;
    // otherwise the walk would look for a block inside "abc".
    run_cases({
        changed("MAIN_HEAD volume", [](rar4_archive& a) { a.main->flags = rar4::main_volume; }, rar4_main_flags),
        changed("MAIN_HEAD encrypted headers", [](rar4_archive& a) { a.main->flags = rar4::main_encrypted_headers; },
                rar4_encrypted_headers),
        changed("MAIN_HEAD encrypted headers of a volume",
                [](rar4_archive& a) { a.main->flags = rar4::main_encrypted_headers | rar4::main_volume; },
                rar4_encrypted_headers),
        changed("MAIN_HEAD ADD_SIZE", [](rar4_archive& a) { a.main->flags = rar4::long_block; }, rar4_main_flags),
        changed("MAIN_HEAD solid", [](rar4_archive& a) { a.main->flags = rar4::main_solid; }, accepted),
        changed("MAIN_HEAD comment, lock, recovery, first volume",
                [](rar4_archive& a) { a.main->flags = 0x0002 | 0x0004 | 0x0040 | 0x0100; }, accepted),
        changed("ENDARC_HEAD next volume", [](rar4_archive& a) { a.end->flags |= rar4::end_next_volume; }, rar4_end_flags),
        changed("ENDARC_HEAD ADD_SIZE", [](rar4_archive& a) { a.end->flags |= rar4::long_block; }, rar4_end_flags),
        changed("ENDARC_HEAD no flags", [](rar4_archive& a) { a.end->flags = 0; }, accepted),
        changed("ENDARC_HEAD data CRC, volume number", [](rar4_archive& a) { a.end->flags |= 0x0002 | 0x0008; },
                accepted),
        file_flags("FILE_HEAD continued from the previous volume", rar4::file_split_before, rar4_file_flags),
        file_flags("FILE_HEAD continued in the next volume", rar4::file_split_after, rar4_file_flags),
        file_flags("FILE_HEAD encrypted", rar4::file_password, rar4_file_encrypted),
        file_flags("FILE_HEAD encrypted and continued", rar4::file_password | rar4::file_split_after, rar4_file_encrypted),
        file_flags("FILE_HEAD comment, solid, Unicode, salt, ext time", 0x0008 | 0x0010 | rar4::file_unicode
                       | 0x0400 | 0x1000, accepted),
        file_flags("FILE_HEAD directory bits", rar4::file_directory, accepted),
        file_with("FILE_HEAD without ADD_SIZE", "a", {}, accepted, [](rar4_block& b) { b.flags &= ~rar4::long_block; }),
    });
}

TEST(Rar4Walk, FileHeaderFields)
{
    rar4_file_options large;
    large.large = true;
    rar4_file_options high_pack = large;
    // The low 32 bits are 3, the true data length, so a walk that ignored the high half would
    // accept this archive.
    high_pack.packed_size = (std::uint64_t{1} << 32) + 3;
    rar4_file_options all_high = large;
    all_high.packed_size = ~std::uint64_t{0};
    auto name_size = [](std::uint16_t n) {
        rar4_file_options o;
        o.name_size = n;
        return o;
    };
    // After the file header come 3 data bytes and the 7-byte end block, 10 in all. A size of 11
    // overruns the file, and 10 lands exactly on its end with no end block seen. A size of 4
    // leaves 6 bytes, too few for a prefix. A size of 2 starts the next block at "c", where the
    // end block's 7 is read as the high byte of HEAD_SIZE, giving at least 1792.
    auto packed = [](std::uint64_t n) {
        rar4_file_options o;
        o.packed_size = n;
        return o;
    };
    rar4_file_options salted;
    salted.after_name = byte_vector(8, 0x5A);
    const std::string max_name(max_raw_name_bytes, 'n');

    // A block's body excludes the 7-byte prefix, so a body of 24 means HEAD_SIZE 31, one short of
    // the 32 fixed bytes of a file header. At exactly 32 the fixed fields fit and the empty name
    // is what gets refused. A large header has 8 more fixed bytes, which moves the same bound to
    // 40.
    run_cases({
        file_with("HEAD_SIZE 33, one-byte name", "a", {}, accepted),
        // NAME_SIZE 1 with the name's offset past HEAD_SIZE: only the bound
        // on HEAD_SIZE keeps the name test inside the header.
        file_with("HEAD_SIZE 31", "", name_size(1), rar4_file_short, [](rar4_block& b) { b.body.resize(24); }),
        file_with("HEAD_SIZE 27", "", name_size(1), rar4_file_short, [](rar4_block& b) { b.body.resize(20); }),
        file_with("HEAD_SIZE 7", "", {}, rar4_file_short, [](rar4_block& b) { b.body.clear(); }),
        file_with("HEAD_SIZE 32, no name", "", {}, raw_name_length),
        file_with("large, HEAD_SIZE 41", "a", large, accepted),
        file_with("large, HEAD_SIZE 39", "", name_size(1), rar4_large_short, [](rar4_block& b) {
            // The flag is set after building, so the size fields it promises are not there; a body
            // of 32 gives HEAD_SIZE 39, one below the large minimum.
            b.flags |= rar4::file_large;
            b.body.resize(32);
        }),
        file_with("large, HEAD_SIZE 33", "a", {}, rar4_large_short, [](rar4_block& b) { b.flags |= rar4::file_large; }),
        file_with("large, high packed size 0", "a", large, accepted),
        file_with("large, packed size above 2^32", "a", high_pack, rar4_data_overrun),
        file_with("large, packed size 2^64 - 1", "a", all_high, rar4_data_overrun),
        file_with("packed size one past the file", "a", packed(3 + 7 + 1), rar4_data_overrun),
        file_with("packed size swallowing the end block", "a", packed(3 + 7), rar4_no_end),
        file_with("packed size 2^32 - 1", "a", packed(0xFFFF'FFFF), rar4_data_overrun),
        file_with("packed size one more than the data", "a", packed(4), rar4_truncated),
        file_with("packed size one less than the data", "a", packed(2), rar4_head_size),
        file_with("NAME_SIZE past HEAD_SIZE", "abc", name_size(4), rar4_name_size),
        file_with("NAME_SIZE short of the name (rest ignored)", "abc", name_size(2), accepted),
        file_with("name of 4096 bytes", max_name, {}, accepted),
        file_with("name of 4097 bytes", max_name + "x", {}, raw_name_length),
        file_with("name holding a NUL", std::string("a\0b", 3), {}, raw_name_byte),
        file_with("name followed by its Unicode form", std::string("ab\0\x01\x02", 5), {}, raw_name_byte),
        file_with("name holding a backslash", "docs\\a.txt", {}, raw_name_byte),
        file_with("bytes after the name", "a", salted, accepted),
        file_with("UTF-8 name", "d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.txt", {}, accepted),
    });
}

// A packed size that, added without a bound, would wrap the position back to
// a file header hidden in earlier packed data, from which the chain would
// continue to a valid end block.
TEST(Rar4Walk, PackedSizeCannotWrapThePosition)
{
    const byte_vector plain_end = encode(rar4_end_head());
    rar4_file_options wrap;
    wrap.large = true;
    rar4_block wrapping = rar4_file_head("b", {}, wrap);
    const std::size_t wrapping_bytes = encode(wrapping).size();
    rar4_file_options skip_wrapping;
    // The hidden header claims the whole wrapping block as its data, so a walk sent back to it
    // would step over that block and reach the real end block instead of looping.
    skip_wrapping.packed_size = wrapping_bytes;
    const byte_vector hidden = encode(rar4_file_head("a", {}, skip_wrapping));

    rar4_archive a;
    a.main.reset();
    a.block(rar4_file_head("cover", hidden));
    a.block(wrapping);
    // From the start of the wrapping block, back to the hidden one.
    const std::uint64_t wrapping_at = rar4::marker_bytes + encode(a.blocks[0]).size();
    // The hidden header is the tail of the cover block's data, directly before the wrapping block.
    // With a 7-byte marker and a 70-byte cover block, wrapping_at is 77, and the 33-byte hidden
    // header starts at 44.
    const std::uint64_t hidden_at = wrapping_at - hidden.size();
    a.blocks[1] = rar4_file_head("b", {}, [&] {
        rar4_file_options o = wrap;
        // The position after the 41-byte wrapping header is 118, so the size is 44 - 118, or 2^64
        // - 74, and adding it unchecked would give 44 again.
        o.packed_size = hidden_at - wrapping_at - wrapping_bytes; // wraps modulo 2^64
        return o;
    }());
    // The offsets were computed from the first encoding, so changing the packed size must not
    // change the header's length.
    ASSERT_EQ(encode(a.blocks[1]).size(), wrapping_bytes);
    EXPECT_EQ(envelope_rule(a.bytes()), rar4_data_overrun);

    // Without the wrap, the same blocks are accepted.
    a.blocks[1] = rar4_file_head("b", {}, wrap);
    // Acceptance here shows that the blocks are otherwise sound and that the packed size alone
    // caused the refusal above.
    EXPECT_TRUE(envelope_accepts(a.bytes()));
}

// Both RAR walks hold the file headers to one cap: exactly max_file_headers
// are accepted, and the first one past it is refused by the walk's own rule.
template <class Archive>
byte_vector files_of(std::uint64_t count)
{
    Archive a;
    // Every file is empty and has the same name, which keeps the archive small; the walk does not
    // refuse repeated names.
    for (std::uint64_t i = 0; i < count; ++i)
        a.file("f", "");
    return a.bytes();
}

TEST(RarWalks, FileHeaderCap)
{
    struct cap_case {
        const char* format;
        byte_vector (*archive)(std::uint64_t count);
        fault_rule rule;
    };
    for (const cap_case c : {cap_case{"rar4", files_of<rar4_archive>, rar4_file_count},
                             cap_case{"rar5", files_of<rar5_archive>, rar5_file_count}}) {
        SCOPED_TRACE(c.format);
        EXPECT_TRUE(envelope_accepts(c.archive(max_file_headers)));
        const fault capped = envelope_fault(c.archive(max_file_headers + 1));
        EXPECT_EQ(capped.rule, c.rule);
        // Entries count from 0, so the accepted headers are 0 to max_file_headers - 1.
        EXPECT_EQ(capped.entry, max_file_headers); // the first file header past the cap
    }
}

} // namespace
