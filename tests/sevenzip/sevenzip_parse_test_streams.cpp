// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// sstreams: block order, every count limit at its bound and one past it,
// coders, bind pairs, packed indexes, digests and the summary it leaves.

#include "builders/seven_header.h"
#include "sevenzip/parse.h"
#include "support/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using seven::block;
using enum fault_rule;
// Gives the accepted outcome a readable name in the tables. Any other value in a row's last column
// names the exact rule that has to refuse the bytes.
constexpr fault_rule accepted = fault_rule::none;

std::unique_ptr<streams_summary> new_summary()
{
    // The summary lives on the heap, not in the test's stack frame, and make_unique
    // value-initializes it. A test about leftovers of an earlier call therefore has to pass the
    // same object twice, as clears_what_an_earlier_call_left does.
    return std::make_unique<streams_summary>();
}

// Runs sstreams over `body`, which stands for the bytes after the id that
// introduced the StreamsInfo.
fault judge(const byte_vector& body, streams_summary& summary, std::uint64_t* position = nullptr)
{
    // The cursor points into body without owning it, so the position reported below is an offset
    // into body. It is handed out after a refusal as well as after an acceptance.
    seven_cursor cursor{body.data(), body.size(), 0};
    const fault judged = sstreams(cursor, summary);
    if (position != nullptr)
        *position = cursor.position;
    return judged;
}

bool accepts(const byte_vector& body, streams_summary& summary, std::uint64_t* position = nullptr)
{
    // A fault converts to true when nothing was refused, the reverse of what its name suggests.
    // Code that tests the result of sstreams directly, as the bit-flip test does with !, has to
    // read true as accepted.
    return static_cast<bool>(judge(body, summary, position));
}

// The rule that refused body; none when it was accepted.
fault_rule refused_by(const byte_vector& body)
{
    auto summary = std::make_unique<streams_summary>();
    return judge(body, *summary).rule;
}

bool accepts(const byte_vector& body)
{
    auto summary = new_summary();
    return accepts(body, *summary);
}

// A folder of `coders` Copy coders chained by bind pairs: coder k's input
// is bound to coder k+1's output, one packed stream remains.
seven::folder chained_copies(std::uint64_t coders)
{
    seven::folder f;
    f.coders.assign(coders, seven::coder{});
    // Writing the bound as k + 1 < coders avoids coders - 1, which would wrap for zero. Four
    // coders give the pairs {0, 1}, {1, 2} and {2, 3}, so inputs 0 to 2 are bound and input 3 is
    // the packed stream.
    for (std::uint64_t k = 0; k + 1 < coders; ++k)
        f.bind_pairs.push_back({k, k + 1});
    return f;
}

// A folder of `coders` complex coders of `streams` inputs and outputs each,
// with every bind pair the output count allows.
seven::folder complex_folder(std::uint64_t coders, std::uint64_t streams)
{
    seven::folder f;
    // The limit rows use 32 coders of 32 streams, 1024 outputs, and 32 coders of 33, 1056 outputs.
    // For the second to be refused for the folder's total, 32 coders and 33 streams per coder must
    // each stay within their own limits.
    f.coders.assign(coders, seven::coder{.complex = true, .in_streams = streams, .out_streams = streams});
    const std::uint64_t total = coders * streams;
    // Inputs and outputs both number total, and total - 1 pairs bind all inputs but the last. That
    // leaves one packed stream, which needs no index, so packed_indexes can stay empty. With 2
    // coders of 2 streams, inputs 0, 1 and 2 are bound and 3 is packed.
    for (std::uint64_t k = 0; k + 1 < total; ++k)
        f.bind_pairs.push_back({k, k + 1});
    return f;
}

seven::folder one_coder(seven::coder c)
{
    // Adds no bind pairs and no packed indexes, which fits a coder with one input and one output.
    // For a coder with more streams the caller has to add what the counts call for.
    seven::folder f;
    f.coders = {c};
    return f;
}

seven::folder with_packed_indexes(std::uint64_t in_streams, std::uint64_t last_index)
{
    // One output means no bind pairs, so the inputs are all packed streams and, from two up, each
    // needs an entry in the list. The first in_streams - 1 entries count up from 0 and last_index
    // takes the final place: (2, 1) lists 0 and 1, while (2, 2) ends with an index past the last
    // input.
    seven::folder f = one_coder(seven::coder{.complex = true, .in_streams = in_streams, .out_streams = 1});
    for (std::uint64_t i = 0; i + 1 < in_streams; ++i)
        f.packed_indexes.push_back(i);
    f.packed_indexes.push_back(last_index);
    return f;
}

std::vector<std::uint64_t> zeros(std::uint64_t n)
{
    // The parentheses matter: with braces this would be a list of two elements, n and 0.
    return std::vector<std::uint64_t>(n, 0);
}

// n folders of one Copy coder, with matching pack streams.
seven::streams folders(std::uint64_t n)
{
    seven::streams s;
    // A folder of one Copy coder has one packed stream, so n sizes match n folders. Both lists
    // share the bound max_seven_items, so going past it here breaks the pack count as well as the
    // folder count, and the block read first decides which rule refuses.
    s.pack->sizes = zeros(n);
    s.unpack->folders.assign(n, seven::folder{});
    return s;
}

// Two folders with these unpack-stream counts, folder 1's CRC defined or not
// in UnPackInfo, and a SubStreamsInfo kCRC over what needs digests.
seven::streams substream_digests(std::uint64_t first, std::uint64_t second, bool second_crc_defined,
                                 std::size_t digest_items)
{
    seven::streams s = folders(2);
    // A folder with exactly one stream and a defined CRC adds no digest; otherwise a folder adds
    // one per stream. digest_items has to be that sum: with counts 5 and 1 it is 5 if folder 1's
    // CRC is defined and 6 if not. Folder 0's CRC stays undefined.
    s.unpack->crcs = seven::digests{.defined = {false, second_crc_defined}};
    // The size list is left out altogether, not given as zeros. The rows within the digest limit
    // are accepted this way even though a folder has several streams, so kSize may be absent.
    s.substreams = seven::substreams_info{.num_unpack_streams = std::vector<std::uint64_t>{first, second},
                                          .sizes = std::nullopt,
                                          .crcs = seven::all_defined(digest_items)};
    return s;
}

constexpr std::uint64_t props_limit = max_seven_coder_properties;

// One table row. change edits a StreamsInfo that is valid as it stands, and refused_by is compared
// for equality, so a refusal by some other rule fails the row. A change must therefore leave
// intact whatever is judged before the point it aims at.
struct streams_case {
    std::string name;
    std::function<void(seven::streams&)> change;
    fault_rule refused_by; // accepted (none) when no rule may refuse
};

// Rows print as their names in test output.
void PrintTo(const streams_case& row, std::ostream* os)
{
    *os << row.name;
}

class sstreams_table : public testing::TestWithParam<streams_case> {};

TEST_P(sstreams_table, judges_the_structure)
{
    // The default structure is accepted, as the row with an empty change shows, so a refusal can
    // be put down to the change. A change may also assign a whole new structure to s.
    seven::streams s;
    GetParam().change(s);
    const byte_vector body = seven::write(s);
    EXPECT_EQ(refused_by(body), GetParam().refused_by);
}

std::string case_name(const testing::TestParamInfo<streams_case>& row)
{
    // GoogleTest wants these names unique within one instantiation and made of letters, digits and
    // underscores, so the row names have to keep to that.
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    block_order, sstreams_table,
    testing::Values(
        streams_case{"pack_then_unpack", [](seven::streams&) {}, accepted},
        streams_case{"unpack_then_pack", [](seven::streams& s) { s.order = {block::unpack, block::pack}; }, accepted},
        streams_case{"only_end",
                     [](seven::streams& s) {
                         // With both blocks gone the StreamsInfo's kEnd is what remains. That
                         // counts as incomplete, while seven_streams_empty is kept for a cursor
                         // that has no byte to read at all.
                         s.pack.reset();
                         s.unpack.reset();
                     },
                     seven_streams_incomplete},
        streams_case{"no_unpack_info", [](seven::streams& s) { s.unpack.reset(); }, seven_streams_incomplete},
        streams_case{"no_pack_info", [](seven::streams& s) { s.pack.reset(); }, seven_streams_incomplete},
        streams_case{"substreams_after_unpack",
                     [](seven::streams& s) { s.substreams = seven::substreams_info{}; }, accepted},
        streams_case{"substreams_before_unpack",
                     [](seven::streams& s) {
                         // The lists in SubStreamsInfo are sized by the folders and by which
                         // folder CRCs are defined, so the block cannot be judged before
                         // UnPackInfo has been read.
                         s.substreams = seven::substreams_info{};
                         s.order = {block::pack, block::substreams, block::unpack};
                     },
                     seven_substreams_order},
        streams_case{"pack_after_substreams",
                     [](seven::streams& s) {
                         // PackInfo has no such tie to the other blocks and may follow both of
                         // them.
                         s.substreams = seven::substreams_info{};
                         s.order = {block::unpack, block::substreams, block::pack};
                     },
                     accepted},
        streams_case{"second_pack_info",
                     [](seven::streams& s) { s.order = {block::pack, block::unpack, block::pack}; }, seven_pack_twice},
        streams_case{"second_unpack_info",
                     [](seven::streams& s) { s.order = {block::pack, block::unpack, block::unpack}; }, seven_unpack_twice},
        streams_case{"second_substreams_info",
                     [](seven::streams& s) {
                         // A repeated SubStreamsInfo falls under the order rule, whereas a second
                         // PackInfo or UnPackInfo has a rule of its own.
                         s.substreams = seven::substreams_info{};
                         s.order = {block::pack, block::unpack, block::substreams, block::substreams};
                     },
                     seven_substreams_order},
        streams_case{"unknown_block_id", [](seven::streams& s) { s.end = seven::id_size; }, seven_streams_id},
        streams_case{"pack_info_left_open",
                     [](seven::streams& s) { s.pack->end = seven::id_header; }, seven_pack_end},
        streams_case{"unpack_info_left_open",
                     [](seven::streams& s) { s.unpack->end = seven::id_size; }, seven_unpack_end},
        streams_case{"substreams_info_left_open",
                     [](seven::streams& s) {
                         // The block holds no list, so the wrong id stands where a first list
                         // could begin and the id rule refuses it. After a digest list a wrong id
                         // is caught by seven_substreams_end instead, as in crc_then_size.
                         s.substreams = seven::substreams_info{};
                         s.substreams->end = seven::id_folder;
                     },
                     seven_substreams_id}),
    case_name);

// A StreamsInfo that stops inside its last block, without that block's kEnd
// or its own: each read of an id (or of a digest vector or size) at that
// point finds no byte.
seven::streams cut_after(block last, std::function<void(seven::streams&)> change)
{
    seven::streams s;
    // Has to exist before change runs, since the substreams rows write through s.substreams.
    if (last == block::substreams)
        s.substreams = seven::substreams_info{};
    // The block to be cut goes last, so that no bytes of a later block can be taken for its
    // missing part.
    s.order = last == block::pack ? std::vector<block>{block::unpack, block::pack}
        : last == block::unpack   ? std::vector<block>{block::pack, block::unpack}
                                  : std::vector<block>{block::pack, block::unpack, block::substreams};
    change(s);
    if (last == block::pack)
        s.pack->end.reset();
    else if (last == block::unpack)
        s.unpack->end.reset();
    else
        s.substreams->end.reset();
    // Both ends have to go. If the StreamsInfo's kEnd stayed, its byte would be read as the
    // block's end and the refusal would come one step later as seven_streams_last_byte.
    s.end.reset();
    return s;
}

// cut_after builds the whole structure, so these changes replace s instead of editing it. What was
// due at the cut decides the rule: a missing id gives the block's truncated rule, a missing part
// of a list gives that list's own rule.
INSTANTIATE_TEST_SUITE_P(
    truncated_blocks, sstreams_table,
    testing::Values(
        streams_case{"pack_cut_after_sizes",
                     [](seven::streams& s) { s = cut_after(block::pack, [](seven::streams&) {}); }, seven_pack_truncated},
        streams_case{"pack_cut_after_digests",
                     [](seven::streams& s) {
                         s = cut_after(block::pack, [](seven::streams& inner) { inner.pack->crcs = seven::all_defined(1); });
                     },
                     seven_pack_truncated},
        streams_case{"pack_cut_inside_the_digest_vector",
                     [](seven::streams& s) {
                         s = cut_after(block::pack, [](seven::streams& inner) {
                             // The vector is overridden with no bytes at all, so the buffer ends
                             // where the one vector byte for the single pack stream is due. That
                             // is a fault of the digest list and not of the PackInfo around it.
                             inner.pack->crcs = seven::digests{.defined = {false}, .vector_bytes = byte_vector{},
                                                           .value_count = 0};
                         });
                     },
                     seven_digests_vector},
        streams_case{"unpack_cut_after_sizes",
                     [](seven::streams& s) { s = cut_after(block::unpack, [](seven::streams&) {}); },
                     seven_unpack_truncated},
        streams_case{"unpack_cut_after_digests",
                     [](seven::streams& s) {
                         s = cut_after(block::unpack, [](seven::streams& inner) { inner.unpack->crcs = seven::all_defined(1); });
                     },
                     seven_unpack_truncated},
        streams_case{"substreams_cut_at_their_start",
                     [](seven::streams& s) { s = cut_after(block::substreams, [](seven::streams&) {}); },
                     seven_substreams_truncated},
        streams_case{"substreams_cut_after_unpack_streams",
                     [](seven::streams& s) {
                         s = cut_after(block::substreams, [](seven::streams& inner) {
                             inner.substreams->num_unpack_streams = std::vector<std::uint64_t>{1};
                         });
                     },
                     seven_substreams_truncated},
        streams_case{"substreams_cut_after_sizes",
                     [](seven::streams& s) {
                         s = cut_after(block::substreams, [](seven::streams& inner) {
                             // Two streams list one size, since the last one is not written. The
                             // list is thus complete and it is the next id that is missing.
                             inner.substreams->num_unpack_streams = std::vector<std::uint64_t>{2};
                             inner.substreams->sizes = std::vector<std::uint64_t>{0};
                         });
                     },
                     seven_substreams_truncated},
        streams_case{"substreams_cut_inside_sizes",
                     [](seven::streams& s) {
                         s = cut_after(block::substreams, [](seven::streams& inner) {
                             // Three streams list two sizes. With one given, the cut falls inside
                             // the list.
                             inner.substreams->num_unpack_streams = std::vector<std::uint64_t>{3};
                             inner.substreams->sizes = std::vector<std::uint64_t>{0};
                         });
                     },
                     seven_substream_sizes},
        streams_case{"substreams_cut_after_digests",
                     [](seven::streams& s) {
                         s = cut_after(block::substreams, [](seven::streams& inner) {
                             // The default folder has one stream and no CRC of its own, so the
                             // list needs exactly one digest and is complete before the cut.
                             inner.substreams->crcs = seven::all_defined(1);
                         });
                     },
                     seven_substreams_truncated}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    pack_info, sstreams_table,
    testing::Values(
        streams_case{"pack_streams_at_limit",
                     [](seven::streams& s) { s.pack->sizes = zeros(max_seven_items); }, accepted},
        streams_case{"pack_streams_past_limit",
                     [](seven::streams& s) { s.pack->sizes = zeros(max_seven_items + 1); }, seven_pack_count},
        streams_case{"pack_streams_none", [](seven::streams& s) { s.pack->sizes = {}; }, seven_pack_count},
        streams_case{"pack_sizes_large_and_non_minimal",
                     [](seven::streams& s) {
                         // The position and the sizes add up to more than 64 bits can hold, and
                         // the row still has to pass: sstreams must not refuse pack numbers for
                         // their sum.
                         s.pack->pack_position = ~std::uint64_t{0};
                         s.pack->sizes = {~std::uint64_t{0}, 5};
                     },
                     accepted},
        // PackInfo last: the two closing kEnd bytes are read as sizes, and the
        // fourth size runs past the buffer instead of being taken from the
        // next block.
        streams_case{"pack_count_above_sizes_given",
                     [](seven::streams& s) {
                         s.pack->count = 4;
                         s.order = {block::unpack, block::pack};
                     },
                     seven_pack_sizes},
        streams_case{"pack_without_size_id", [](seven::streams& s) { s.pack->size_id = seven::id_crc; }, seven_pack_size_id},
        streams_case{"pack_crc_all_defined",
                     [](seven::streams& s) {
                         s.pack->sizes = zeros(3);
                         s.pack->crcs = seven::all_defined(3);
                     },
                     accepted},
        streams_case{"pack_crc_bit_vector",
                     [](seven::streams& s) {
                         s.pack->sizes = zeros(3);
                         // Item 0 is the highest bit of the first vector byte, so these three
                         // items make 1010 0000, or 0xA0, and two CRC values follow, one per
                         // defined item.
                         s.pack->crcs = seven::digests{.defined = {true, false, true}};
                     },
                     accepted},
        streams_case{"pack_crc_all_defined_byte_2",
                     [](seven::streams& s) {
                         s.pack->crcs = seven::all_defined(1);
                         // This byte is a flag and not a count of items. A value of 2 is refused
                         // under its own rule before any CRC value matters.
                         s.pack->crcs->all_defined = 2;
                     },
                     seven_digests_all_defined},
        // Nine items take two vector bytes; the padding bits of the second
        // are set and must not count as defined items.
        streams_case{"pack_crc_nine_items_padding_ignored",
                     [](seven::streams& s) {
                         s.pack->sizes = zeros(9);
                         // vector_bytes replaces the bits that defined would give. 0x80 marks item
                         // 0, and the top bit of 0x7F, which is item 8, is clear, so one value
                         // follows. If the seven padding bits counted, the reader would look for
                         // eight values.
                         s.pack->crcs = seven::digests{.defined = std::vector<bool>(9, false),
                                                       .vector_bytes = byte_vector{0x80, 0x7F},
                                                       .value_count = 1};
                     },
                     accepted},
        streams_case{"pack_crc_nine_items_last_item_defined",
                     [](seven::streams& s) {
                         s.pack->sizes = zeros(9);
                         // The counterpart of the row above: item 8 is the top bit of the second
                         // byte, so 0x80 there defines it and one value is due. A reader that
                         // stopped after the first vector byte would expect none.
                         s.pack->crcs = seven::digests{.defined = std::vector<bool>(9, false),
                                                       .vector_bytes = byte_vector{0x00, 0x80},
                                                       .value_count = 1};
                     },
                     accepted},
        // PackInfo last, so that the missing value is not made up from the
        // bytes of the next block.
        streams_case{"pack_crc_value_missing",
                     [](seven::streams& s) {
                         s.pack->crcs = seven::all_defined(1);
                         // What follows is the two closing kEnd bytes, fewer than the four that a
                         // CRC value takes, so the value cannot be completed.
                         s.pack->crcs->value_count = 0;
                         s.order = {block::unpack, block::pack};
                     },
                     seven_digests_values}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    folders, sstreams_table,
    testing::Values(
        streams_case{"folders_at_limit", [](seven::streams& s) { s = folders(max_seven_items); }, accepted},
        // UnPackInfo first: the pack streams, as many, would be refused first.
        streams_case{"folders_past_limit",
                     [](seven::streams& s) {
                         s = folders(max_seven_items + 1);
                         s.order = {block::unpack, block::pack};
                     },
                     seven_folder_count},
        streams_case{"folders_none", [](seven::streams& s) { s.unpack->folders = {}; }, seven_folder_count},
        streams_case{"folder_id_missing",
                     [](seven::streams& s) { s.unpack->folder_id = seven::id_coders_unpack_size; }, seven_folder_id},
        streams_case{"external_folders", [](seven::streams& s) { s.unpack->external = 1; }, seven_folders_external},
        streams_case{"coders_at_limit",
                     [](seven::streams& s) { s.unpack->folders = {chained_copies(max_seven_coders_per_folder)}; },
                     accepted},
        streams_case{"coders_past_limit",
                     [](seven::streams& s) {
                         // The chain grows by a coder and its bind pair together, so the folder
                         // differs from the one at the limit in length alone.
                         s.unpack->folders = {chained_copies(max_seven_coders_per_folder + 1)};
                     },
                     seven_coder_count},
        streams_case{"coders_none",
                     [](seven::streams& s) {
                         s.unpack->folders.front().coders = {};
                         // Without coders there are no output streams, so the size list is emptied
                         // to match and the coder count is the one thing wrong.
                         s.unpack->folders.front().unpack_sizes = std::vector<std::uint64_t>{};
                     },
                     seven_coder_count},
        streams_case{"unpack_sizes_id_missing",
                     [](seven::streams& s) { s.unpack->sizes_id = seven::id_size; }, seven_unpack_size_id},
        // Three sizes short, more than the two closing kEnd bytes can stand in for.
        streams_case{"unpack_sizes_fewer_than_out_streams",
                     [](seven::streams& s) {
                         // Four chained coders have four outputs. The one size given and the two
                         // kEnd bytes pass for three sizes, and the fourth read meets the end of
                         // the buffer.
                         s.unpack->folders = {chained_copies(4)};
                         s.unpack->folders.front().unpack_sizes = std::vector<std::uint64_t>{0};
                     },
                     seven_unpack_sizes},
        streams_case{"unpack_crc_all_defined",
                     [](seven::streams& s) { s.unpack->crcs = seven::all_defined(1); }, accepted},
        streams_case{"unpack_crc_all_defined_byte_2",
                     [](seven::streams& s) {
                         s.unpack->crcs = seven::all_defined(1);
                         s.unpack->crcs->all_defined = 2;
                     },
                     seven_digests_all_defined}),
    case_name);

seven::coder flagged(std::uint8_t flags)
{
    // Just the flag byte is overridden. The id written after it stays the default single byte, so
    // a flag that declares another id length disagrees with the bytes that follow.
    return seven::coder{.flags = flags};
}

// The low four bits of a coder's flag byte give the id length, 0x10 marks a complex coder and 0x20
// says that properties follow. The top two bits, 0x40 and 0x80, are refused. With flag 0x0F, 15 id
// bytes are declared but one is written, and the bytes left in the buffer are too few to make up
// the rest.
INSTANTIATE_TEST_SUITE_P(
    coders, sstreams_table,
    testing::Values(
        streams_case{"flag_0x01", [](seven::streams& s) { s.unpack->folders = {one_coder(flagged(0x01))}; }, accepted},
        streams_case{"flag_0x41", [](seven::streams& s) { s.unpack->folders = {one_coder(flagged(0x41))}; }, seven_coder_flags},
        streams_case{"flag_0x81", [](seven::streams& s) { s.unpack->folders = {one_coder(flagged(0x81))}; }, seven_coder_flags},
        streams_case{"flag_0x40", [](seven::streams& s) { s.unpack->folders = {one_coder(flagged(0x40))}; }, seven_coder_flags},
        streams_case{"flag_0x80", [](seven::streams& s) { s.unpack->folders = {one_coder(flagged(0x80))}; }, seven_coder_flags},
        streams_case{"flag_0x20_no_id_length",
                     [](seven::streams& s) { s.unpack->folders = {one_coder(flagged(0x20))}; }, seven_coder_id},
        streams_case{"flag_0x3f_all_allowed_bits",
                     [](seven::streams& s) {
                         // Fifteen id bytes, complex and with properties: 0x0F + 0x10 + 0x20 =
                         // 0x3F, so no flag has to be set by hand.
                         s.unpack->folders = {one_coder(seven::coder{.id = byte_vector(15, 0x21),
                                                                     .complex = true,
                                                                     .properties = byte_vector{1, 2}})};
                     },
                     accepted},
        streams_case{"codec_id_runs_past_buffer",
                     [](seven::streams& s) { s.unpack->folders = {one_coder(seven::coder{.flags = 0x0F})}; },
                     seven_coder_id},
        streams_case{"complex_in_1", [](seven::streams& s) {
                         s.unpack->folders = {one_coder(seven::coder{.complex = true})};
                     }, accepted},
        streams_case{"complex_in_0",
                     [](seven::streams& s) {
                         s.unpack->folders = {one_coder(seven::coder{.complex = true, .in_streams = 0})};
                     },
                     seven_coder_streams},
        streams_case{"complex_in_at_limit",
                     [](seven::streams& s) {
                         // The index list runs from 0 to the last but one and then names 0 again.
                         // The row passes, so a packed index may repeat as long as it is in range.
                         s.unpack->folders = {with_packed_indexes(max_seven_coder_streams, 0)};
                     },
                     accepted},
        streams_case{"complex_in_past_limit",
                     [](seven::streams& s) {
                         s.unpack->folders = {with_packed_indexes(max_seven_coder_streams + 1, 0)};
                     },
                     seven_coder_streams},
        streams_case{"complex_out_0",
                     [](seven::streams& s) {
                         s.unpack->folders = {one_coder(seven::coder{.complex = true, .out_streams = 0})};
                         // No outputs means no unpack sizes, so the list is emptied and the stream
                         // count alone is at fault.
                         s.unpack->folders.front().unpack_sizes = std::vector<std::uint64_t>{};
                     },
                     seven_coder_streams},
        streams_case{"complex_out_at_limit",
                     [](seven::streams& s) {
                         // With equal counts of inputs and outputs, binding one input fewer than
                         // there are outputs leaves a single packed stream, and no index has to be
                         // listed.
                         seven::folder f = one_coder(seven::coder{
                             .complex = true, .in_streams = max_seven_coder_streams,
                             .out_streams = max_seven_coder_streams});
                         // Each pair binds an input of the coder to its own output of the same
                         // index. That is accepted: pairs are judged by range, not by whether the
                         // graph could be run.
                         for (std::uint64_t k = 0; k + 1 < max_seven_coder_streams; ++k)
                             f.bind_pairs.push_back({k, k});
                         s.unpack->folders = {f};
                     },
                     accepted},
        streams_case{"complex_out_past_limit",
                     [](seven::streams& s) {
                         seven::folder f = one_coder(seven::coder{
                             .complex = true, .in_streams = max_seven_coder_streams,
                             .out_streams = max_seven_coder_streams + 1});
                         // One more output calls for one more pair, so the loop runs once more
                         // than in the row at the limit. The pairs then equal the inputs, which is
                         // still allowed, and leave the output count as the ground for refusal.
                         for (std::uint64_t k = 0; k < max_seven_coder_streams; ++k)
                             f.bind_pairs.push_back({k, k});
                         s.unpack->folders = {f};
                     },
                     seven_coder_streams},
        streams_case{"folder_out_streams_at_limit",
                     [](seven::streams& s) { s.unpack->folders = {complex_folder(32, 32)}; }, accepted},
        streams_case{"folder_out_streams_past_limit",
                     [](seven::streams& s) { s.unpack->folders = {complex_folder(32, 33)}; }, seven_folder_out_streams},
        streams_case{"properties_length_at_limit",
                     [](seven::streams& s) {
                         // Declared length and bytes present are both at the limit here. The next
                         // rows break one side at a time, and the same rule covers a length that
                         // is too large and one that the buffer cannot supply.
                         s.unpack->folders = {one_coder(seven::coder{
                             .complex = true, .properties = byte_vector(props_limit, 0)})};
                     },
                     accepted},
        streams_case{"properties_length_past_limit",
                     [](seven::streams& s) {
                         s.unpack->folders = {one_coder(seven::coder{
                             .complex = true, .properties = byte_vector(props_limit + 1, 0)})};
                     },
                     seven_coder_properties},
        streams_case{"properties_length_at_limit_but_short",
                     [](seven::streams& s) {
                         // properties_length overrides the length that would follow from the
                         // bytes. The value is within the limit, so the refusal has to come from
                         // the check against the bytes left in the buffer.
                         s.unpack->folders = {one_coder(seven::coder{.complex = true,
                                                                     .properties = byte_vector(100, 0),
                                                                     .properties_length = props_limit})};
                     },
                     seven_coder_properties},
        streams_case{"properties_length_huge",
                     [](seven::streams& s) {
                         // Added to the cursor position, this length would wrap round to a small
                         // number, so it must be compared before any addition.
                         s.unpack->folders = {one_coder(seven::coder{.properties = byte_vector{},
                                                                     .properties_length = ~std::uint64_t{0}})};
                     },
                     seven_coder_properties}),
    case_name);

// Coder 0 simple, coder 1 complex with 3 outputs: 4 outputs, 3 bind pairs,
// so the inputs must number at least 3.
seven::folder inputs_against_bind_pairs(std::uint64_t second_inputs)
{
    // The outputs are 1 + 3 = 4, which fixes the pairs at 3. With second_inputs 2 there are 3
    // inputs, all taken and none packed; with 1 there are 2, and inputs minus pairs would go below
    // zero in unsigned arithmetic.
    seven::folder f;
    f.coders = {seven::coder{}, seven::coder{.complex = true, .in_streams = second_inputs, .out_streams = 3}};
    // Input 0 appears in each pair, and the accepted row shows that such a repeat is not refused.
    f.bind_pairs = {{0, 1}, {0, 2}, {0, 3}};
    return f;
}

seven::folder bind_pair_indexes(std::uint64_t in_index, std::uint64_t out_index)
{
    seven::folder f = chained_copies(2); // 2 inputs, 2 outputs, 1 bind pair
    // Indexes count across the whole folder from 0, so 0 and 1 are in range on either side and 2
    // is one past. Both sides report the same rule.
    f.bind_pairs = {{in_index, out_index}};
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    bind_pairs, sstreams_table,
    testing::Values(
        streams_case{"inputs_equal_bind_pairs",
                     [](seven::streams& s) { s.unpack->folders = {inputs_against_bind_pairs(2)}; }, accepted},
        streams_case{"inputs_below_bind_pairs",
                     [](seven::streams& s) { s.unpack->folders = {inputs_against_bind_pairs(1)}; }, seven_bind_pairs},
        streams_case{"bind_in_index_last",
                     [](seven::streams& s) { s.unpack->folders = {bind_pair_indexes(1, 0)}; }, accepted},
        streams_case{"bind_in_index_past",
                     [](seven::streams& s) { s.unpack->folders = {bind_pair_indexes(2, 0)}; }, seven_bind_pair_index},
        streams_case{"bind_out_index_last",
                     [](seven::streams& s) { s.unpack->folders = {bind_pair_indexes(0, 1)}; }, accepted},
        streams_case{"bind_out_index_past",
                     [](seven::streams& s) { s.unpack->folders = {bind_pair_indexes(0, 2)}; }, seven_bind_pair_index},
        streams_case{"packed_index_last",
                     [](seven::streams& s) { s.unpack->folders = {with_packed_indexes(2, 1)}; }, accepted},
        streams_case{"packed_index_past",
                     [](seven::streams& s) { s.unpack->folders = {with_packed_indexes(2, 2)}; }, seven_packed_index},
        // With one packed stream no index is listed: a stray one is then
        // read as the kCodersUnPackSize id and refused.
        streams_case{"single_packed_stream_lists_none",
                     [](seven::streams& s) {
                         s.unpack->folders = {one_coder(seven::coder{.complex = true})};
                     },
                     accepted},
        streams_case{"single_packed_stream_with_an_index",
                     [](seven::streams& s) {
                         s.unpack->folders = {one_coder(seven::coder{.complex = true})};
                         s.unpack->folders.front().packed_indexes = {0};
                     },
                     seven_unpack_size_id}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    substreams, sstreams_table,
    testing::Values(
        streams_case{"unpack_streams_at_limit",
                     [](seven::streams& s) {
                         // The last size of a folder is not listed, so n streams come with n - 1
                         // sizes. The list has to match, or the reader would take a size for an id
                         // or an id for a size.
                         s.substreams = seven::substreams_info{
                             .num_unpack_streams = std::vector<std::uint64_t>{max_seven_folder_unpack_streams},
                             .sizes = zeros(max_seven_folder_unpack_streams - 1)};
                     },
                     accepted},
        streams_case{"unpack_streams_past_limit",
                     [](seven::streams& s) {
                         s.substreams = seven::substreams_info{
                             .num_unpack_streams = std::vector<std::uint64_t>{max_seven_folder_unpack_streams + 1},
                             .sizes = zeros(max_seven_folder_unpack_streams)};
                     },
                     seven_unpack_streams},
        streams_case{"unpack_streams_zero_lists_no_sizes",
                     [](seven::streams& s) {
                         // Zero streams must give zero sizes. Computing n - 1 without looking at n
                         // first would wrap to a huge count.
                         s.substreams = seven::substreams_info{
                             .num_unpack_streams = std::vector<std::uint64_t>{0}, .sizes = zeros(0)};
                     },
                     accepted},
        streams_case{"three_streams_list_two_sizes",
                     [](seven::streams& s) {
                         s.substreams = seven::substreams_info{
                             .num_unpack_streams = std::vector<std::uint64_t>{3}, .sizes = zeros(2)};
                     },
                     accepted},
        streams_case{"three_streams_list_three_sizes",
                     [](seven::streams& s) {
                         // Two sizes are read and the third 7 is then taken as an id, one that
                         // cannot stand inside SubStreamsInfo. The value must not be 0 here, since
                         // a 0 would pass for the block's kEnd.
                         s.substreams = seven::substreams_info{
                             .num_unpack_streams = std::vector<std::uint64_t>{3},
                             .sizes = std::vector<std::uint64_t>{7, 7, 7}};
                     },
                     seven_substreams_id},
        streams_case{"sizes_before_num_unpack_stream",
                     [](seven::streams& s) {
                         // The default single stream needs no size, so kSize is followed at once
                         // by the next id. kNumUnPackStream there is out of order, because the
                         // counts have to be known before the sizes are read.
                         s.substreams = seven::substreams_info{.sizes = zeros(0)};
                         s.substreams->end = seven::id_num_unpack_stream;
                     },
                     seven_substreams_id},
        streams_case{"crc_then_size",
                     [](seven::streams& s) {
                         s.substreams = seven::substreams_info{.crcs = seven::all_defined(1)};
                         // A digest list is the last thing the block may hold, so anything but
                         // kEnd after it is refused, even an id that was allowed earlier.
                         s.substreams->end = seven::id_size;
                     },
                     seven_substreams_end},
        streams_case{"crc_one_stream_undefined_folder_crc",
                     [](seven::streams& s) {
                         // The stream count is not given, so the folder counts as having one
                         // stream. Its CRC is undefined, which makes one digest due.
                         s.substreams = seven::substreams_info{.crcs = seven::all_defined(1)};
                     },
                     accepted},
        // The folder's CRC is already known: the list holds no item, so no
        // vector byte is taken before the closing kEnd.
        streams_case{"crc_one_stream_defined_folder_crc_adds_none",
                     [](seven::streams& s) {
                         s.unpack->crcs = seven::all_defined(1);
                         s.substreams = seven::substreams_info{.crcs = seven::none_defined(0)};
                     },
                     accepted},
        streams_case{"digests_at_limit_one_folder",
                     [](seven::streams& s) {
                         // Folder 1 has one stream and a defined CRC and adds nothing, so the
                         // total is exactly the limit. The first count must also stay within
                         // max_seven_folder_unpack_streams, or the row would be refused for that
                         // instead.
                         s = substream_digests(max_seven_substream_digests, 1, true, max_seven_substream_digests);
                     },
                     accepted},
        streams_case{"digests_past_limit_one_folder_undefined",
                     [](seven::streams& s) {
                         // The same counts, but folder 1's CRC is now undefined and adds one
                         // digest, which takes the total one past the limit.
                         s = substream_digests(max_seven_substream_digests, 1, false,
                                               max_seven_substream_digests + 1);
                     },
                     seven_substream_digests},
        streams_case{"digests_at_limit_split",
                     [](seven::streams& s) {
                         // Shows that the limit applies to the sum over folders. The two halves
                         // add up to digest_items only while the limit is even.
                         s = substream_digests(max_seven_substream_digests / 2, max_seven_substream_digests / 2,
                                               false, max_seven_substream_digests);
                     },
                     accepted},
        streams_case{"digests_past_limit_split",
                     [](seven::streams& s) {
                         s = substream_digests(max_seven_substream_digests / 2,
                                               max_seven_substream_digests / 2 + 1, false,
                                               max_seven_substream_digests + 1);
                     },
                     seven_substream_digests},
        streams_case{"digest_crc_all_defined_byte_2",
                     [](seven::streams& s) {
                         s.substreams = seven::substreams_info{.crcs = seven::all_defined(1)};
                         s.substreams->crcs->all_defined = 2;
                     },
                     seven_digests_all_defined}),
    case_name);

TEST(sstreams, fills_the_summary)
{
    seven::streams s = folders(3);
    // Five pack streams for three folders that use one each: the two counts are recorded
    // separately and are not required to agree.
    s.pack->sizes = zeros(5);
    s.unpack->folders[1] = chained_copies(4);
    s.unpack->crcs = seven::digests{.defined = {true, false, true}};
    // The size list is the sum over folders: 2 streams list 1, 0 streams list none and 7 streams
    // list 6, so 7 sizes in all. The distinct counts make a mix-up between folders visible below.
    s.substreams = seven::substreams_info{.num_unpack_streams = std::vector<std::uint64_t>{2, 0, 7},
                                          .sizes = zeros(1 + 6)};
    auto summary = new_summary();
    ASSERT_TRUE(accepts(seven::write(s), *summary));
    EXPECT_EQ(summary->folder_count, 3u);
    EXPECT_EQ(summary->pack_stream_count, 5u);
    EXPECT_EQ(summary->has_substreams, 1u);
    EXPECT_EQ(summary->folder_out_streams[0], 1u);
    // Outputs are counted per folder and not per coder: the four chained coders have one output
    // each, which makes 4.
    EXPECT_EQ(summary->folder_out_streams[1], 4u);
    EXPECT_EQ(summary->folder_out_streams[2], 1u);
    EXPECT_EQ(summary->folder_unpack_streams[0], 2u);
    EXPECT_EQ(summary->folder_unpack_streams[1], 0u);
    EXPECT_EQ(summary->folder_unpack_streams[2], 7u);
    EXPECT_EQ(summary->folder_crc_defined[0], 1u);
    EXPECT_EQ(summary->folder_crc_defined[1], 0u);
    EXPECT_EQ(summary->folder_crc_defined[2], 1u);
}

TEST(sstreams, clears_what_an_earlier_call_left)
{
    auto summary = new_summary();
    // Fills two slots with non-zero counts and CRC flags, so that anything a second call fails to
    // reset stays visible. Two folders of three streams list 2 + 2 sizes.
    seven::streams big = folders(2);
    big.unpack->crcs = seven::all_defined(2);
    big.substreams = seven::substreams_info{.num_unpack_streams = std::vector<std::uint64_t>{3, 3},
                                            .sizes = zeros(4)};
    ASSERT_TRUE(accepts(seven::write(big), *summary));
    // The second body has one folder, no CRCs and no SubStreamsInfo, and goes into the same
    // summary object.
    ASSERT_TRUE(accepts(seven::write(seven::streams{}), *summary));
    EXPECT_EQ(summary->folder_count, 1u);
    EXPECT_EQ(summary->has_substreams, 0u);
    // Without a SubStreamsInfo a folder counts as one unpack stream. This slot must therefore
    // become 1, neither the old 3 nor 0.
    EXPECT_EQ(summary->folder_unpack_streams[0], 1u);
    // Slots past folder_count have to be zero as well, so clearing just the folders of the current
    // input would not be enough.
    EXPECT_EQ(summary->folder_unpack_streams[1], 0u);
    EXPECT_EQ(summary->folder_crc_defined[0], 0u);
    EXPECT_EQ(summary->folder_crc_defined[1], 0u);
    EXPECT_EQ(summary->folder_out_streams[1], 0u);
}

TEST(sstreams, stops_just_past_its_end_and_leaves_the_rest)
{
    for (const bool substreams : {false, true}) {
        byte_vector body = seven::write(seven::copy_streams(1234, substreams, 0, 0xCAFE'F00Du));
        const std::uint64_t length = body.size();
        // Unlike the 0x5A in the snum table, these bytes are inside the cursor's length. The
        // reader may see them and still has to stop at the StreamsInfo's own kEnd.
        body.push_back(0x7E);
        body.push_back(0x7E);
        auto summary = new_summary();
        std::uint64_t position = 0;
        ASSERT_TRUE(accepts(body, *summary, &position));
        EXPECT_EQ(position, length);
        EXPECT_EQ(summary->has_substreams, substreams ? 1u : 0u);
        // One in both rounds: by default without a SubStreamsInfo, and by the count written in it
        // otherwise.
        EXPECT_EQ(summary->folder_unpack_streams[0], 1u);
    }
}

TEST(sstreams, starts_at_the_cursor_position)
{
    // The caller consumes the introducing id, so the cursor starts at 1. A reader that began at
    // the start of the buffer would take this id for a block id.
    byte_vector body{seven::id_main_streams_info};
    const byte_vector streams = seven::write(seven::streams{});
    body.insert(body.end(), streams.begin(), streams.end());
    auto summary = new_summary();
    seven_cursor cursor{body.data(), body.size(), 1};
    ASSERT_TRUE(sstreams(cursor, *summary));
    EXPECT_EQ(cursor.position, body.size());
    // No byte is left in either case: here the position equals the length, and below the length
    // itself is zero while the pointer stays valid.
    seven_cursor at_end{body.data(), body.size(), body.size()};
    EXPECT_EQ(sstreams(at_end, *summary).rule, seven_streams_empty);
    seven_cursor empty{body.data(), 0, 0};
    EXPECT_EQ(sstreams(empty, *summary).rule, seven_streams_empty);
}

// A folder whose bytes stop where its numbers are due: the stream counts of
// a complex coder, the first bind pair.
TEST(sstreams, refuses_a_folder_cut_where_its_numbers_are_due)
{
    struct cut_case {
        const char* name;
        seven::folder folder;
        byte_vector before_cut; // the folder's bytes up to the cut, from kFolder on
        fault_rule refused_by;
    };
    // Each byte list must match what the builder writes for the folder next to it, since the cut
    // point is found by searching for it. In the first, 0x11 is an id length of 1 with the complex
    // bit, so the input count is the next thing due.
    const std::vector<cut_case> cases = {
        // kFolder, one folder, not external; one coder: complex, id 00
        {"complex coder without its stream counts", one_coder(seven::coder{.complex = true}),
         {seven::id_folder, 0x01, 0x00, 0x01, 0x11, 0x00}, seven_coder_streams},
        // kFolder, one folder, not external; two Copy coders
        {"chained coders without their bind pair", chained_copies(2),
         {seven::id_folder, 0x01, 0x00, 0x02, 0x01, 0x00, 0x01, 0x00}, seven_bind_pair_index},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        seven::streams s;
        s.unpack->folders = {c.folder};
        const byte_vector whole = seven::write(s);
        const auto at = std::search(whole.begin(), whole.end(), c.before_cut.begin(), c.before_cut.end());
        // If the builder's output changes and the pattern is no longer found, the test stops here
        // and does not cut at a meaningless place.
        ASSERT_NE(at, whole.end());
        // Keeps everything before the match and the match itself, so the next read finds no byte.
        const byte_vector cut(whole.begin(), at + static_cast<long>(c.before_cut.size()));
        EXPECT_EQ(refused_by(cut), c.refused_by);
    }
}

// The byte after each block's kEnd must exist: a buffer that ends right
// there is refused, and the same bytes with the StreamsInfo's kEnd pass.
TEST(sstreams, refuses_a_buffer_ending_at_a_block_end)
{
    const std::vector<std::vector<block>> orders{
        {block::unpack, block::pack}, {block::pack, block::unpack}, {block::pack, block::unpack, block::substreams}};
    for (const auto& order : orders) {
        seven::streams s;
        s.substreams = seven::substreams_info{};
        s.order = order;
        const byte_vector closed = seven::write(s);
        EXPECT_TRUE(accepts(closed));
        // Here the last block keeps its own kEnd and just the StreamsInfo's is dropped. cut_after
        // removes both, which is why its rows meet other rules.
        s.end.reset();
        const byte_vector open = seven::write(s);
        // Confirms that the two buffers differ by that single kEnd byte, so the refusal cannot
        // have another cause.
        ASSERT_EQ(open.size() + 1, closed.size());
        EXPECT_EQ(refused_by(open), seven_streams_last_byte);
    }
}

// Every strict prefix of a valid StreamsInfo is refused without reading past
// its end (the sanitizer build checks the latter).
TEST(sstreams, refuses_every_truncation)
{
    seven::streams rich = folders(3);
    rich.pack->crcs = seven::digests{.defined = {true, false, true}};
    // The three folders differ on purpose: one with bind pairs, one with packed indexes 0, 1 and 2
    // plus coder properties, and one plain Copy coder. Prefixes then end inside each of these
    // lists.
    rich.unpack->folders[0] = complex_folder(2, 2);
    rich.unpack->folders[1] = with_packed_indexes(3, 2);
    rich.unpack->folders[1].coders.front().properties = byte_vector{5, 6, 7};
    rich.unpack->crcs = seven::all_defined(3);
    // Sizes are 1 + 0 + 8. Digests are 2 + 0 + 9 = 11, because folder 1 has one stream and its CRC
    // is already defined. Setting all_defined to 0 writes a bit vector of two bytes although all
    // items are defined, so cuts fall inside the vector too. Any change to the counts has to
    // update both lists.
    rich.substreams = seven::substreams_info{.num_unpack_streams = std::vector<std::uint64_t>{2, 1, 9},
                                             .sizes = zeros(1 + 8),
                                             .crcs = seven::digests{.defined = std::vector<bool>(11, true),
                                                                    .all_defined = 0}};
    for (const seven::streams& s : {rich, seven::copy_streams(77, true, 9, 1u), seven::streams{}}) {
        const byte_vector body = seven::write(s);
        ASSERT_TRUE(accepts(body));
        // Starts with the empty prefix and stops one byte short of the whole body, which was
        // accepted just above.
        for (std::size_t n = 0; n < body.size(); ++n) {
            // Each prefix gets a vector of its own length, so a read past the cut leaves the
            // vector's elements and does not land in the rest of body.
            const byte_vector cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(accepts(cut)) << "prefix of " << n << " bytes";
        }
    }
}

// Every one-bit flip of a valid StreamsInfo is judged without reading out of
// bounds; the result is not fixed, since many flips stay well formed.
TEST(sstreams, survives_every_bit_flip)
{
    seven::streams s = folders(2);
    s.unpack->folders[0] = complex_folder(2, 2);
    s.unpack->crcs = seven::digests{.defined = {true, false}};
    // Both folders have two streams, so they list one size each and all four digests, including
    // folder 0's: a defined folder CRC saves a digest just when the folder has a single stream.
    s.substreams = seven::substreams_info{.num_unpack_streams = std::vector<std::uint64_t>{2, 2},
                                          .sizes = zeros(2),
                                          .crcs = seven::all_defined(4)};
    const byte_vector body = seven::write(s);
    ASSERT_TRUE(accepts(body));
    std::size_t refused = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            // Starts again from the valid body each time, so exactly one bit differs.
            byte_vector flipped = body;
            // The XOR is computed in a wider integer type, hence the cast back to a byte.
            flipped[i] = static_cast<std::uint8_t>(flipped[i] ^ (1u << bit));
            // Only the cursor's own bytes are visible: a read past them would
            // show under the sanitizers.
            auto copy = std::make_unique<std::uint8_t[]>(flipped.size());
            std::copy(flipped.begin(), flipped.end(), copy.get());
            auto summary = new_summary();
            // The length equals the allocation, so the cursor's bound and the end of the memory
            // coincide.
            seven_cursor cursor{copy.get(), flipped.size(), 0};
            if (!sstreams(cursor, *summary))
                ++refused;
            else
                EXPECT_LE(cursor.position, flipped.size());
        }
    }
    // Guards against a loop that proves nothing: at least some flips, such as one in the first
    // block id, have to be refused.
    EXPECT_GT(refused, 0u);
}

// The Copy-coder StreamsInfo other tests wrap into encoded headers, byte for
// byte: PackInfo (position, one stream of S), UnPackInfo (one folder, one
// coder: flag 0x01, id 0x00, unpack size S), optional SubStreamsInfo.
TEST(seven_builder, copy_streams_bytes)
{
    // PackInfo is 06, position 2, one stream, 09 and size 128 as 80 80, then 00. UnPackInfo is 07,
    // 0B, one folder, 00 for not external, one coder with 01 00, then 0C, 80 80 and 00. The last
    // 00 closes the StreamsInfo.
    const byte_vector plain{0x06, 0x02, 0x01, 0x09, 0x80, 0x80, 0x00, 0x07, 0x0B, 0x01, 0x00,
                            0x01, 0x01, 0x00, 0x0C, 0x80, 0x80, 0x00, 0x00};
    EXPECT_EQ(seven::write(seven::copy_streams(128, false, 2)), plain);
    byte_vector with_crc = plain;
    // The StreamsInfo's kEnd comes off first, because SubStreamsInfo goes before it. The added
    // bytes are 08, the count id 0D with 1, 0A with the all-defined flag, the CRC in little-endian
    // order, and both closing kEnd bytes.
    with_crc.pop_back();
    with_crc.insert(with_crc.end(), {0x08, 0x0D, 0x01, 0x0A, 0x01, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00});
    EXPECT_EQ(seven::write(seven::copy_streams(128, true, 2, 0x12345678u)), with_crc);
    // An encoded header is the same StreamsInfo with one id byte in front, so tests that wrap it
    // can rely on the offsets shown above, shifted by one.
    byte_vector encoded{seven::id_encoded_header};
    encoded.insert(encoded.end(), plain.begin(), plain.end());
    EXPECT_EQ(seven::encoded_header(seven::copy_streams(128, false, 2)), encoded);
}

} // namespace
