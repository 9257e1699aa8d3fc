// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "builders/rar4_builder.h"
#include "envelope/envelope_internal.h"
#include "envelope/judge.h"
#include "common/raw_name.h"

namespace {

using envelope_limits::max_file_headers;

// The accepting shape: marker, MAIN_HEAD, one FILE_HEAD with its data, and
// ENDARC_HEAD ending at the last byte. Each case changes one thing.
rar4_archive one_file()
{
    return rar4_archive().file("docs/a.txt", "abc");
}

// One row of a table. The archive is built only when run_cases calls build, so a failure while
// building is reported under the row's name.
struct rar4_case {
    std::string name;
    std::function<byte_vector()> build;
    bool accepted;
};

// Makes a row from one_file with a single edit. The edit is applied to the builder before the
// bytes are encoded, so it can alter fields, drop blocks or add them.
rar4_case changed(std::string name, std::function<void(rar4_archive&)> change, bool accepted)
{
    // The change is captured by copy because the row outlives this call.
    return {name, [change] {
                rar4_archive a = one_file();
                change(a);
                return a.bytes();
            },
            accepted};
}

// Makes a row with one file of three data bytes, "abc", and no directory. The options shape the
// header as the builder makes it; change then edits the finished block, for shapes the options
// cannot express, such as a body cut short.
rar4_case file_with(std::string name, std::string name_bytes, rar4_file_options options, bool accepted,
                    std::function<void(rar4_block&)> change = {})
{
    return {name, [=] {
                rar4_archive a;
                a.file(name_bytes, "abc", options);
                // Most rows pass no change, and calling an empty std::function would throw.
                if (change)
                    change(a.blocks.back());
                return a.bytes();
            },
            accepted};
}

void run_cases(const std::vector<rar4_case>& cases)
{
    for (const rar4_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(envelope_accepts(c.build()), c.accepted);
    }
}

TEST(Rar4Walk, ChainOfBlocks)
{
    // The rows show what a chain needs: at least one FILE_HEAD, for which a directory's will do,
    // and an end block that finishes exactly at the end of the file. MAIN_HEAD may be absent,
    // repeated or late.
    run_cases({
        changed("one file", [](rar4_archive&) {}, true),
        changed("directory and files", [](rar4_archive& a) { a.dir("docs").file("b.txt", "hello"); }, true),
        changed("empty file", [](rar4_archive& a) { a.file("empty", ""); }, true),
        changed("without MAIN_HEAD", [](rar4_archive& a) { a.main.reset(); }, true),
        changed("MAIN_HEAD twice", [](rar4_archive& a) { a.blocks.insert(a.blocks.begin(), rar4_main_head()); }, true),
        changed("MAIN_HEAD after the files", [](rar4_archive& a) { a.block(rar4_main_head()); }, true),
        {"no FILE_HEAD", [] { return rar4_archive().bytes(); }, false},
        {"only a directory", [] { return rar4_archive().dir("docs").bytes(); }, true},
        changed("one trailing byte", [](rar4_archive& a) { a.trailing = {0x00}; }, false),
        changed("trailing zeros", [](rar4_archive& a) { a.trailing = byte_vector(64, 0); }, false),
        changed("a second end block", [](rar4_archive& a) { a.trailing = encode(rar4_end_head()); }, false),
        changed("no end block, file ends after packed data", [](rar4_archive& a) { a.end.reset(); }, false),
        changed("no end block, file ends after MAIN_HEAD",
                [](rar4_archive& a) {
                    // The file now ends exactly on a block boundary, with no bytes missing or left
                    // over, and is still refused for want of an end block.
                    a.end.reset();
                    a.block(rar4_main_head());
                },
                false),
        {"end block cut short",
         [] {
             byte_vector b = one_file().bytes();
             // The end block is 7 bytes long, so 6 remain, one short of a block prefix.
             b.pop_back();
             return b;
         },
         false},
        changed("last header cut short",
                [](rar4_archive& a) {
                    a.end.reset();
                    byte_vector head = encode(rar4_file_head("b", {}));
                    // Twenty bytes hold the whole 7-byte prefix, but the HEAD_SIZE in it still
                    // says 33, so the header runs 13 bytes past the end of the file.
                    head.resize(20);
                    a.trailing = head;
                },
                false),
        changed("fewer than 7 bytes where a block should start",
                [](rar4_archive& a) {
                    // With the end block gone, the trailing bytes stand right after the file's
                    // data, where the next block should start.
                    a.end.reset();
                    a.trailing = {0x00, 0x00, 0x7B, 0x00, 0x00, 0x07};
                },
                false),
    });
}

TEST(Rar4Walk, BlockPrefix)
{
    // The end block is the last 7 bytes of the file, which makes it the place to test HEAD_SIZE: 7
    // is its true size, 6 is less than the prefix itself, and 8 reaches one byte past the file.
    // The longer bodies show that extra header bytes are skipped and not refused.
    run_cases({
        changed("HEAD_CRC of MAIN_HEAD", [](rar4_archive& a) { a.main->bad_crc = true; }, false),
        changed("HEAD_CRC of FILE_HEAD", [](rar4_archive& a) { a.blocks[0].bad_crc = true; }, false),
        changed("HEAD_CRC of ENDARC_HEAD", [](rar4_archive& a) { a.end->bad_crc = true; }, false),
        changed("HEAD_SIZE 7 on ENDARC_HEAD", [](rar4_archive& a) { a.end->head_size = 7; }, true),
        changed("HEAD_SIZE 6", [](rar4_archive& a) { a.end->head_size = 6; }, false),
        changed("HEAD_SIZE 0", [](rar4_archive& a) { a.end->head_size = 0; }, false),
        changed("HEAD_SIZE past the end of the file", [](rar4_archive& a) { a.end->head_size = 8; }, false),
        changed("HEAD_SIZE 65535", [](rar4_archive& a) { a.main->head_size = 0xFFFF; }, false),
        changed("MAIN_HEAD with a longer body", [](rar4_archive& a) { a.main->body.resize(40, 0x11); }, true),
        changed("ENDARC_HEAD with a longer body", [](rar4_archive& a) { a.end->body = {1, 2, 3, 4}; }, true),
    });
}

TEST(Rar4Walk, BlockTypes)
{
    // The unchanged archive comes first as a control: it is accepted, so the refusals after it are
    // due to the added block alone.
    std::vector<rar4_case> cases = {changed("file block", [](rar4_archive&) {}, true)};
    for (const std::uint8_t type : {rar4::marker_head, rar4::comment_head, std::uint8_t{0x76}, rar4::subblock_head,
                                    rar4::protect_head, std::uint8_t{0x79}, rar4::newsub_head, std::uint8_t{0x00},
                                    std::uint8_t{0xFF}}) {
        // The number in the row's name is decimal, so 0x76 shows as 118. The type is captured by
        // copy because the row runs after the loop has ended.
        cases.push_back(changed("block type " + std::to_string(type),
                                [type](rar4_archive& a) {
                                    rar4_block b;
                                    b.type = type;
                                    // Six bytes after the 7-byte prefix give a complete 13-byte
                                    // header, so the block is not refused for being cut short.
                                    b.body = byte_vector(6, 0);
                                    a.block(b);
                                },
                                false));
    }
    run_cases(cases);
}

TEST(Rar4Walk, Flags)
{
    auto file_flags = [](std::string name, std::uint16_t flags, bool accepted) {
        rar4_file_options o;
        o.flags = flags;
        return file_with(name, "a", o, accepted);
    };
    // Flags for further volumes or encryption are refused, while those for comments, solid data or
    // recovery are let through. ADD_SIZE is refused on MAIN_HEAD and ENDARC_HEAD, yet a FILE_HEAD
    // may lack it: the walk still steps over the three data bytes, or it would not find the end
    // block.
    run_cases({
        changed("MAIN_HEAD volume", [](rar4_archive& a) { a.main->flags = rar4::main_volume; }, false),
        changed("MAIN_HEAD encrypted headers", [](rar4_archive& a) { a.main->flags = rar4::main_encrypted_headers; },
                false),
        changed("MAIN_HEAD ADD_SIZE", [](rar4_archive& a) { a.main->flags = rar4::long_block; }, false),
        changed("MAIN_HEAD solid", [](rar4_archive& a) { a.main->flags = rar4::main_solid; }, true),
        changed("MAIN_HEAD comment, lock, recovery, first volume",
                [](rar4_archive& a) { a.main->flags = 0x0002 | 0x0004 | 0x0040 | 0x0100; }, true),
        changed("ENDARC_HEAD next volume", [](rar4_archive& a) { a.end->flags |= rar4::end_next_volume; }, false),
        changed("ENDARC_HEAD ADD_SIZE", [](rar4_archive& a) { a.end->flags |= rar4::long_block; }, false),
        changed("ENDARC_HEAD no flags", [](rar4_archive& a) { a.end->flags = 0; }, true),
        changed("ENDARC_HEAD data CRC, volume number", [](rar4_archive& a) { a.end->flags |= 0x0002 | 0x0008; },
                true),
        file_flags("FILE_HEAD continued from the previous volume", rar4::file_split_before, false),
        file_flags("FILE_HEAD continued in the next volume", rar4::file_split_after, false),
        file_flags("FILE_HEAD encrypted", rar4::file_password, false),
        file_flags("FILE_HEAD comment, solid, Unicode, salt, ext time", 0x0008 | 0x0010 | rar4::file_unicode
                       | 0x0400 | 0x1000, true),
        file_flags("FILE_HEAD directory bits", rar4::file_directory, true),
        file_with("FILE_HEAD without ADD_SIZE", "a", {}, true, [](rar4_block& b) { b.flags &= ~rar4::long_block; }),
    });
}

TEST(Rar4Walk, FileHeaderFields)
{
    rar4_file_options large;
    large.large = true;
    rar4_file_options high_pack = large;
    // The low 32 bits are 3, the true data size, so a walk that ignored the high half would accept
    // this archive.
    high_pack.packed_size = (std::uint64_t{1} << 32) + 3;
    rar4_file_options all_high = large;
    all_high.packed_size = ~std::uint64_t{0};
    auto name_size = [](std::uint16_t n) {
        rar4_file_options o;
        // Changes only the NAME_SIZE the header states; the name bytes written stay as given.
        o.name_size = n;
        return o;
    };
    auto packed = [](std::uint64_t n) {
        rar4_file_options o;
        // Changes only the stated size. The data stays three bytes, so any value but 3 sends the
        // walk to a wrong position.
        o.packed_size = n;
        return o;
    };
    rar4_file_options salted;
    salted.after_name = byte_vector(8, 0x5A);
    const std::string max_name(max_raw_name_bytes, 'n');

    // Seven prefix bytes plus the body make HEAD_SIZE, so a body of 24 gives 31, one less than the
    // 32 fixed bytes of a FILE_HEAD. For packed sizes, the data is 3 bytes and the end block 7: 10
    // lands exactly on the end of the file with no end block seen, 11 lands one past it, 4 lands
    // inside the end block and 2 on the last data byte.
    run_cases({
        file_with("HEAD_SIZE 33, one-byte name", "a", {}, true),
        // NAME_SIZE 1 with the name's offset past HEAD_SIZE: only the bound
        // on HEAD_SIZE keeps the name test inside the header.
        file_with("HEAD_SIZE 31", "", name_size(1), false, [](rar4_block& b) { b.body.resize(24); }),
        file_with("HEAD_SIZE 27", "", name_size(1), false, [](rar4_block& b) { b.body.resize(20); }),
        file_with("HEAD_SIZE 7", "", {}, false, [](rar4_block& b) { b.body.clear(); }),
        file_with("HEAD_SIZE 32, no name", "", {}, false),
        file_with("large, HEAD_SIZE 41", "a", large, true),
        file_with("large, HEAD_SIZE 39", "", name_size(1), false, [](rar4_block& b) {
            b.flags |= rar4::file_large;
            // A large header has 40 fixed bytes, 8 more than a plain one; 7 + 32 makes 39, one
            // short.
            b.body.resize(32);
        }),
        file_with("large, HEAD_SIZE 33", "a", {}, false, [](rar4_block& b) { b.flags |= rar4::file_large; }),
        file_with("large, high packed size 0", "a", large, true),
        file_with("large, packed size above 2^32", "a", high_pack, false),
        file_with("large, packed size 2^64 - 1", "a", all_high, false),
        file_with("packed size one past the file", "a", packed(3 + 7 + 1), false),
        file_with("packed size swallowing the end block", "a", packed(3 + 7), false),
        file_with("packed size 2^32 - 1", "a", packed(0xFFFF'FFFF), false),
        file_with("packed size one more than the data", "a", packed(4), false),
        file_with("packed size one less than the data", "a", packed(2), false),
        file_with("NAME_SIZE past HEAD_SIZE", "abc", name_size(4), false),
        file_with("NAME_SIZE short of the name (rest ignored)", "abc", name_size(2), true),
        file_with("name of 4096 bytes", max_name, {}, true),
        file_with("name of 4097 bytes", max_name + "x", {}, false),
        file_with("name holding a NUL", std::string("a\0b", 3), {}, false),
        file_with("name followed by its Unicode form", std::string("ab\0\x01\x02", 5), {}, false),
        file_with("name holding a backslash", "docs\\a.txt", {}, false),
        file_with("bytes after the name", "a", salted, true),
        file_with("UTF-8 name", "d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.txt", {}, true),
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
    // The hidden header claims the wrapping block's header as its packed data, so a walk that
    // reached it would step over that header and arrive at the real end block.
    skip_wrapping.packed_size = wrapping_bytes;
    const byte_vector hidden = encode(rar4_file_head("a", {}, skip_wrapping));

    rar4_archive a;
    // Without MAIN_HEAD the first block follows the marker directly, which keeps the offsets below
    // simple.
    a.main.reset();
    a.block(rar4_file_head("cover", hidden));
    // Stands in its place so that the offsets can be worked out; the same header with the wrapping
    // size replaces it below.
    a.block(wrapping);
    // From the start of the wrapping block, back to the hidden one.
    const std::uint64_t wrapping_at = rar4::marker_bytes + encode(a.blocks[0]).size();
    const std::uint64_t hidden_at = wrapping_at - hidden.size();
    a.blocks[1] = rar4_file_head("b", {}, [&] {
        rar4_file_options o = wrap;
        // With a 7-byte marker and a 70-byte cover block, the wrapping block is at 77 and the
        // hidden one at 44. The size is 44 - 77 - 41, that is 2^64 - 74, and the end of the
        // wrapping header, 118, plus that size comes back to 44.
        o.packed_size = hidden_at - wrapping_at - wrapping_bytes; // wraps modulo 2^64
        return o;
    }());
    // The offsets were computed from the earlier header, so the new one must have the same length.
    ASSERT_EQ(encode(a.blocks[1]).size(), wrapping_bytes);
    EXPECT_FALSE(envelope_accepts(a.bytes()));

    // Without the wrap, the same blocks are accepted.
    a.blocks[1] = rar4_file_head("b", {}, wrap);
    EXPECT_TRUE(envelope_accepts(a.bytes()));
}

TEST(Rar4Walk, FileHeaderCap)
{
    rar4_archive a;
    // Empty files make each block a bare header, so reaching the cap needs little data.
    for (std::uint64_t i = 0; i < max_file_headers; ++i)
        a.file("f", "");
    EXPECT_TRUE(envelope_accepts(a.bytes()));
    // The same archive with one header more, so the cap itself is accepted and the next value
    // refused.
    a.file("f", "");
    EXPECT_FALSE(envelope_accepts(a.bytes()));
}

} // namespace
