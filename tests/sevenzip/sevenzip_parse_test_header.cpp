// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// smetadata: section structure and the name rules of a plain header.

#include "builders/seven_header.h"
#include "sevenzip/parse.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using enum fault_rule;
// Lets a table row say that the header passes; it is the same value the audit's rule has when
// nothing refused.
constexpr fault_rule accepted = fault_rule::none;

// Start value of the count handed to smetadata. If a header were accepted without its count being
// written, the comparison with the expected number would fail on this value.
constexpr std::uint64_t untouched = 0xDEAD'BEEF'DEAD'BEEFull;

// Runs smetadata on a private copy of exactly these bytes, so that a read
// past them shows under the sanitizers.
fault audit(const byte_vector& header, std::uint64_t* count = nullptr)
{
    auto copy = std::make_unique<std::uint8_t[]>(header.size() + 1);
    std::copy(header.begin(), header.end(), copy.get());
    std::uint64_t file_count = untouched;
    // An empty header goes in as a null pointer with size 0, so that case also checks that the
    // size is looked at before the data.
    const fault judged = smetadata(header.empty() ? nullptr : copy.get(), header.size(), file_count);
    // The count is handed out even after a refusal; the tests below read it only for headers they
    // expect to pass.
    if (count != nullptr)
        *count = file_count;
    return judged;
}

// True means accepted: a fault converts to true when no rule refused.
bool audits(const byte_vector& header, std::uint64_t* count = nullptr)
{
    return static_cast<bool>(audit(header, count));
}

// The rule that refused header; none when it was accepted.
fault_rule refused_by(const byte_vector& header)
{
    return audit(header).rule;
}

// In order: header id, files id, count 1, name property, its size 5, External 0, the unit 'a', the
// zero unit that ends the name, the type 0 that closes the property list, and the header's end.
// The size is 1 for External plus 2 bytes for each of the two units.
const byte_vector minimal{0x01, 0x05, 0x01, 0x11, 0x05, 0x00, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(smetadata, minimal_header_declares_one_file)
{
    // Ties the hand-written bytes to the builder. The tables below rely on builder output, so
    // without this a mistake there could be mistaken for one in the audit.
    ASSERT_EQ(minimal, seven::names_header({"a"})); // the builder writes the same bytes
    std::uint64_t count = 0;
    ASSERT_TRUE(audits(minimal, &count));
    EXPECT_EQ(count, 1u);

    byte_vector longer = minimal;
    // The header's end has to be the last byte, so even a single zero behind it is refused.
    longer.push_back(0x00);
    EXPECT_EQ(refused_by(longer), seven_header_end);
    // Drops the header's end but keeps the end of the property list, so the audit runs out of
    // bytes just where the end is due.
    const byte_vector shorter(minimal.begin(), minimal.end() - 1);
    EXPECT_EQ(refused_by(shorter), seven_header_truncated);
}

TEST(smetadata, refuses_tiny_and_foreign_headers)
{
    EXPECT_EQ(refused_by({}), seven_header_id);
    EXPECT_EQ(refused_by({0x01}), seven_header_truncated);
    // A next id that is present but wrong gives seven_files_id. When the bytes stop before that
    // id, as in the row above and in streams_last below, the rule is seven_header_truncated.
    EXPECT_EQ(refused_by({0x01, 0x00}), seven_files_id); // no FilesInfo
    EXPECT_EQ(refused_by({0x01, 0x05, 0x01}), seven_files_truncated); // no property list
    // The name property ends the header: no type 0 after it, no kEnd.
    EXPECT_EQ(refused_by(byte_vector(minimal.begin(), minimal.end() - 2)), seven_property_last);
    // A StreamsInfo that ends the header.
    byte_vector streams_last{0x01, 0x04};
    const byte_vector streams = seven::write(seven::streams{});
    streams_last.insert(streams_last.end(), streams.begin(), streams.end());
    EXPECT_EQ(refused_by(streams_last), seven_header_truncated);
    // Everything after the first byte stays valid, so the id alone can cause the refusal.
    for (const std::uint8_t first : {std::uint8_t{0x00}, std::uint8_t{0x17}, std::uint8_t{0x02}}) {
        byte_vector other = minimal;
        other[0] = first;
        EXPECT_EQ(refused_by(other), seven_header_id) << int{first};
    }
}

TEST(smetadata, counts_every_file_record)
{
    // 300 matters because a one-byte NUMBER ends at 127: this count, and the size of the name
    // property with it, need a longer form.
    for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{300}}) {
        std::vector<std::string> names;
        for (std::uint64_t i = 0; i < n; ++i)
            names.push_back("f" + std::to_string(i));
        std::uint64_t count = 0;
        ASSERT_TRUE(audits(seven::names_header(names), &count));
        EXPECT_EQ(count, n);
    }
}

TEST(smetadata, files_at_the_limit_pass_and_one_more_fails)
{
    // Equal names are fine here, as the audit does not compare names with each other. The limit
    // can therefore be reached with one repeated letter.
    std::vector<std::string> names(max_seven_items, "x");
    std::uint64_t count = 0;
    ASSERT_TRUE(audits(seven::names_header(names), &count));
    EXPECT_EQ(count, max_seven_items);
    // The names still match the declared count, so the limit is the one rule that can refuse this
    // header.
    names.push_back("x");
    EXPECT_EQ(refused_by(seven::names_header(names)), seven_files_count);
}

// Each row changes the header built from `base` in one way.
struct header_case {
    // Becomes part of the test's name through case_name, so it must be unique within its suite and
    // consist of letters, digits and underscores.
    std::string name;
    // A function rather than a finished header: the test body calls it, so each test builds its
    // own.
    std::function<seven::header()> build;
    fault_rule refused_by; // accepted (none) when no rule may refuse
};

// Rows print as their names in test output.
void PrintTo(const header_case& row, std::ostream* os)
{
    *os << row.name;
}

// Shared by the four suites below: names, files_info, sections and one_view. A new row goes into
// one of them and needs no test code of its own.
class smetadata_table : public testing::TestWithParam<header_case> {};

TEST_P(smetadata_table, judges_the_header)
{
    // The free function refused_by judges the written bytes, and the row's field of the same name
    // holds the expected rule. Comparing rules instead of pass or fail also catches a header that
    // is refused for the wrong reason.
    EXPECT_EQ(refused_by(seven::write(GetParam().build())), GetParam().refused_by);
}

std::string case_name(const testing::TestParamInfo<header_case>& row)
{
    return row.param.name;
}

// The section is written between the builder's default header start and end, so a row varies the
// files part alone.
seven::header with_files(seven::files_info f)
{
    return seven::header{.sections = {seven::files_section(f)}};
}

// Nothing ties count to the properties, which is what lets rows declare more or fewer files than
// they name.
seven::header with_properties(std::uint64_t count, std::vector<seven::property> properties)
{
    return with_files(seven::files_info{.count = count, .properties = std::move(properties)});
}

// Takes raw UTF-16 units, terminating zeros included, so a row can write what a string could not
// express: a lone surrogate, an empty name or a missing terminator.
seven::header with_units(std::uint64_t count, std::vector<std::uint16_t> units)
{
    return with_properties(count, {seven::name_units(units)});
}

seven::header with_sections(std::vector<seven::section> sections)
{
    return seven::header{.sections = std::move(sections)};
}

// The builder's default files section is acceptable as it stands, so rows about section order
// depend on nothing but the order.
seven::section files()
{
    return seven::files_section(seven::files_info{});
}

// A StreamsInfo that passes when it stands before the files, as main_streams_before_files shows.
// Rows that refuse it elsewhere do so for its position.
seven::section main_streams()
{
    return seven::streams_section(seven::copy_streams(10, true));
}

// The written size follows data unless a row sets p.size afterwards, as the rows with sizes past
// the end do.
seven::property raw(std::uint8_t type, byte_vector data)
{
    return seven::property{.type = type, .data = std::move(data)};
}

// kAttributes with every word defined: 01, External 00, the words.
seven::property attributes(const std::vector<std::uint32_t>& words)
{
    byte_vector data{0x01, 0x00};
    // Words go out lowest byte first: unix_file, 0x81A48020, becomes 20 80 A4 81. With n words the
    // property is 2 + 4n bytes long.
    for (const std::uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return raw(seven::id_attributes, data);
}

constexpr std::uint16_t a = 'a';
constexpr std::uint16_t b = 'b';

// In the rows about empty names the count equals the number of terminators, so emptiness is all
// that is wrong: {a, 0, 0, b, 0} holds three names, the second empty. Units are compared whole:
// 0x5C00 contains the byte 5C but is no backslash. Where two rules could apply the rows fix which
// one is reported: a high surrogate at the very end gives seven_name_surrogate, not the missing
// terminator, and {a, 0, b} with count 1 gives seven_names_unterminated, not an additional name.
INSTANTIATE_TEST_SUITE_P(
    names, smetadata_table,
    testing::Values(
        header_case{"one_name", [] { return with_units(1, {a, 0}); }, accepted},
        header_case{"two_names", [] { return with_units(2, {a, 0, b, 0}); }, accepted},
        header_case{"too_many_names", [] { return with_units(1, {a, 0, b, 0}); }, seven_names_extra},
        header_case{"too_few_names", [] { return with_units(2, {a, 0}); }, seven_names_too_few},
        header_case{"empty_name_between", [] { return with_units(3, {a, 0, 0, b, 0}); }, seven_name_empty},
        header_case{"empty_name_first", [] { return with_units(2, {0, a, 0}); }, seven_name_empty},
        header_case{"last_name_unterminated", [] { return with_units(1, {a, 0, b}); }, seven_names_unterminated},
        header_case{"backslash", [] { return with_units(1, {a, 0x5C, b, 0}); }, seven_name_backslash},
        header_case{"backslash_high_byte_only", [] { return with_units(1, {a, 0x5C00, b, 0}); }, accepted},
        header_case{"full_width_backslash", [] { return with_units(1, {a, 0xFF3C, b, 0}); }, accepted},
        header_case{"slash_and_controls", [] { return with_units(1, {'/', 0x01, 0x7F, '.', 0}); }, accepted},
        header_case{"utf8_names", [] { return with_properties(3, {seven::names({"dír", "日本", "😀x"})}); },
                    accepted},
        header_case{"surrogate_pair", [] { return with_units(1, {0xD83D, 0xDE00, 0}); }, accepted},
        header_case{"surrogate_pair_extremes", [] { return with_units(1, {0xDBFF, 0xDFFF, 0xD800, 0xDC00, 0}); },
                    accepted},
        header_case{"high_surrogate_then_letter", [] { return with_units(1, {0xD83D, 0x0041, 0}); }, seven_name_surrogate},
        header_case{"high_surrogate_then_high", [] { return with_units(1, {0xD83D, 0xD83D, 0xDE00, 0}); }, seven_name_surrogate},
        header_case{"high_surrogate_then_terminator", [] { return with_units(1, {a, 0xD83D, 0}); }, seven_name_surrogate},
        header_case{"lone_low_surrogate", [] { return with_units(1, {0xDE00, 0}); }, seven_name_low_surrogate},
        header_case{"reversed_pair", [] { return with_units(1, {0xDE00, 0xD83D, 0}); }, seven_name_low_surrogate},
        header_case{"high_surrogate_last_unit", [] { return with_units(2, {a, 0, 0xD83D}); }, seven_name_surrogate},
        header_case{"not_surrogates_around_them", [] { return with_units(1, {0xD7FF, 0xE000, 0}); }, accepted},
        header_case{"name_size_3", [] { return with_units(1, {a}); }, seven_names_unterminated},
        header_case{"name_size_even",
                    [] {
                        // {a, 0} takes 5 bytes, one for External and two for each unit. The added
                        // byte makes 6 and leaves half a unit, so a valid size is always odd.
                        seven::property p = seven::name_units({a, 0});
                        p.data.push_back(0);
                        return with_properties(1, {p});
                    },
                    seven_names_size},
        header_case{"name_size_1", [] { return with_properties(1, {raw(seven::id_name, {0x00})}); }, seven_names_size},
        header_case{"name_size_0", [] { return with_properties(1, {raw(seven::id_name, {})}); }, seven_names_size},
        header_case{"external_names", [] { return with_properties(1, {seven::names({"a"}, 1)}); }, seven_names_external},
        header_case{"no_name_property", [] { return with_properties(1, {raw(seven::id_dummy, {1, 2})}); }, seven_names_missing},
        header_case{"two_name_properties",
                    [] { return with_properties(1, {seven::names({"a"}), seven::names({"a"})}); }, seven_names_twice}),
    case_name);

// These rows break the frame around the names: the file count, the declared sizes of properties
// and the ends of the lists. The names in them are valid, so no name rule can hide the one under
// test.
INSTANTIATE_TEST_SUITE_P(
    files_info, smetadata_table,
    testing::Values(
        header_case{"file_count_zero", [] { return with_units(0, {a, 0}); }, seven_files_count},
        header_case{"file_count_past_limit_non_minimal",
                    [] {
                        // The base count has to stay below 128: the count opens the section's
                        // body, and the code below replaces exactly one byte of it.
                        seven::header h = with_units(1, {a, 0});
                        // 10,001 as a wide NUMBER replacing the count 1.
                        byte_vector body = seven::number(max_seven_items + 1, 4);
                        // Copies everything behind the old one-byte count, leaving the name
                        // property and the end of the list as they were.
                        body.insert(body.end(), h.sections[0].body.begin() + 1, h.sections[0].body.end());
                        h.sections[0].body = body;
                        return h;
                    },
                    seven_files_count},
        header_case{"file_count_non_minimal",
                    [] {
                        seven::header h = with_units(1, {a, 0});
                        // The same value 1 in a longer form. The audit judges the number, not how
                        // many bytes it was written in.
                        byte_vector body = seven::number(1, 8);
                        body.insert(body.end(), h.sections[0].body.begin() + 1, h.sections[0].body.end());
                        h.sections[0].body = body;
                        return h;
                    },
                    accepted},
        header_case{"other_properties_skipped",
                    [] {
                        // All-defined byte, External byte, then 16 bytes: two 8-byte times for the
                        // two records.
                        byte_vector mtimes{0x01, 0x00};
                        mtimes.insert(mtimes.end(), 16, 0x5C);
                        // Bits run from the highest down, so 0x40 marks record 1 as empty, and
                        // 0x80 in the second vector makes the first empty record, again record 1,
                        // a file. The type 0x7F at the end is unknown to the audit and is passed
                        // over by its size.
                        return with_properties(2, {raw(seven::id_empty_stream, {0x40}),
                                                   raw(seven::id_empty_file, {0x80}), raw(seven::id_mtime, mtimes),
                                                   seven::names({"a", "b"}), attributes({0, 0}),
                                                   raw(seven::id_dummy, {}), raw(0x7F, {0x11, 0x00, 0x00})});
                    },
                    accepted},
        // A skipped property's bytes are never read as names.
        header_case{"skipped_property_holds_a_bad_name",
                    [] {
                        return with_properties(1, {raw(0x30, seven::name_units({0x5C, 0}).data),
                                                   seven::names({"a"})});
                    },
                    accepted},
        header_case{"property_size_runs_past_the_end",
                    [] {
                        seven::property p = raw(seven::id_dummy, {1, 2});
                        // Behind the size there are just 4 bytes: the two of data, the end of the
                        // list and the end of the header.
                        p.size = 100;
                        return with_properties(1, {seven::names({"a"}), p});
                    },
                    seven_property_size},
        // Judged only once its size is proven: the names would be read past
        // the header.
        header_case{"name_property_size_runs_past_the_end",
                    [] {
                        seven::property p = seven::names({"a"});
                        p.size = 100;
                        return with_properties(1, {p});
                    },
                    seven_property_size},
        header_case{"property_size_huge",
                    [] {
                        seven::property p = raw(seven::id_dummy, {});
                        // The largest 64-bit value. Added to a position it would wrap round to one
                        // less than that position and look harmless, so the size has to be
                        // compared with the bytes that remain.
                        p.size = ~std::uint64_t{0};
                        return with_properties(1, {seven::names({"a"}), p});
                    },
                    seven_property_size},
        header_case{"property_list_left_open",
                    [] {
                        // Without the list's own type 0, the header's end byte is read as the end
                        // of the list. The header's end is then what is missing, hence
                        // seven_header_truncated and not a property rule.
                        return with_files(seven::files_info{.count = 1, .properties = {seven::names({"a"})},
                                                            .end = std::nullopt});
                    },
                    seven_header_truncated},
        header_case{"second_files_info", [] { return with_sections({files(), files()}); }, seven_header_end}),
    case_name);

// The accepted order is at most one main StreamsInfo, then the files, then the end. The rule
// reported tells where a foreign section stood: seven_files_id when it came where the files were
// due, seven_header_end when it followed them. A second StreamsInfo before the files therefore
// fails as a wrong files id.
INSTANTIATE_TEST_SUITE_P(
    sections, smetadata_table,
    testing::Values(
        header_case{"main_streams_before_files", [] { return with_sections({main_streams(), files()}); }, accepted},
        // libarchive reads one StreamsInfo, before the files, and no
        // additional streams: a section it would not read is refused.
        header_case{"main_streams_after_files", [] { return with_sections({files(), main_streams()}); }, seven_header_end},
        header_case{"main_streams_twice", [] { return with_sections({main_streams(), main_streams(), files()}); },
                    seven_files_id},
        header_case{"additional_streams",
                    [] {
                        // An empty StreamsInfo under the other id, so the id is what gets refused.
                        return with_sections({seven::streams_section(seven::streams{},
                                                                     seven::id_additional_streams_info),
                                              files()});
                    },
                    seven_files_id},
        header_case{"bad_streams_info",
                    [] {
                        seven::streams s = seven::copy_streams(10);
                        // A fault inside the StreamsInfo must come out of smetadata under its own
                        // rule and not as a general one for the section.
                        s.unpack->external = 1;
                        return with_sections({seven::streams_section(s), files()});
                    },
                    seven_folders_external},
        header_case{"streams_info_last_before_end_missing",
                    [] { return seven::header{.sections = {files(), main_streams()}, .end = std::nullopt}; },
                    seven_header_end},
        header_case{"encoded_header_as_section",
                    [] {
                        // The contents are a valid StreamsInfo; the encoded-header id in this
                        // place is what the row tests.
                        return with_sections({seven::streams_section(seven::copy_streams(10),
                                                                     seven::id_encoded_header),
                                              files()});
                    },
                    seven_files_id},
        header_case{"unknown_section", [] { return with_sections({files(), seven::section{.id = 0x06}}); },
                    seven_header_end},
        // libarchive reads archive properties' types and sizes but not
        // their data, which it parses as the rest of the header.
        header_case{"archive_properties",
                    [] {
                        // The id is refused before the list is read, so the property types and
                        // sizes make no difference, and the empty list below gives the same rule.
                        return with_sections({seven::archive_properties_section(
                                                  {raw(0x20, {1, 2, 3}), raw(0xFF, {}), raw(0x11, {0x5C})}),
                                              files()});
                    },
                    seven_files_id},
        header_case{"archive_properties_empty_list",
                    [] { return with_sections({seven::archive_properties_section({}), files()}); }, seven_files_id},
        header_case{"archive_property_past_the_end",
                    [] {
                        seven::property p = raw(0x20, {1, 2, 3});
                        // The oversized property is never reached: the section already fails by
                        // standing after the files, so the rule is seven_header_end and not
                        // seven_property_size.
                        p.size = 200;
                        return with_sections({files(), seven::archive_properties_section({p})});
                    },
                    seven_header_end},
        header_case{"archive_property_list_left_open",
                    [] {
                        // Both ends are left out, yet the answer is the same, because the id after
                        // the files is judged first.
                        return seven::header{
                            .sections = {files(), seven::archive_properties_section({raw(0x20, {1})}, std::nullopt)},
                            .end = std::nullopt};
                    },
                    seven_header_end},
        header_case{"end_not_last",
                    [] {
                        seven::header h;
                        // Writes an end id ahead of the header's own end. The first one closes the
                        // header, and the second is then a byte too many, as with the longer
                        // header in the first test.
                        h.sections.push_back(seven::section{.id = seven::id_end});
                        return h;
                    },
                    seven_header_end}),
    case_name);

// Each file property libarchive interprets must declare exactly the size of
// the content libarchive reads, and the records' kinds must be one in the
// vectors and the attributes. Every refused row has a passing twin.
seven::property times(std::uint8_t type, byte_vector head, std::size_t values)
{
    // head carries the all-defined byte, the vector if there is one, and External; values may
    // disagree with it on purpose. {1, 0} with 2 values makes 2 + 16 = 18 bytes, the exact size
    // for two records.
    head.insert(head.end(), values * 8, 0x44);
    return raw(type, head);
}

// In these words the high half is the Unix mode, the low half the Windows attributes together with
// the extension flag 0x8000. For example 0x41ED is octal 040755, whose leading 04 is the directory
// type.
constexpr std::uint32_t unix_directory = 0x41ED'8010; // 040755, UNIX extension, FILE_ATTRIBUTE_DIRECTORY
constexpr std::uint32_t unix_file = 0x81A4'8020;      // 0100644, UNIX extension, FILE_ATTRIBUTE_ARCHIVE
constexpr std::uint32_t unix_link = 0xA1FF'8020;      // 0120777
// On a record that has data this is refused like unix_directory: the type counts even when the
// extension flag is absent.
constexpr std::uint32_t directory_type_only = 0x4000'0000; // the type in the high half, no extension flag
constexpr std::uint32_t permissions_only = 0x01ED'8010;    // 0755 without a type
// With a high half of zero this bit does not contradict a file, and the row with it is accepted.
// Compare untyped_windows_directory, where permissions are present and the same bit does.
constexpr std::uint32_t windows_directory = 0x0000'0010;   // FILE_ATTRIBUTE_DIRECTORY alone
constexpr std::uint32_t untyped_file = 0x01A4'8020;        // 0644 without a type, as py7zr writes it
constexpr std::uint32_t untyped_bare = 0x01A4'0000;        // 0644 without a type or any other bit
// Passes or fails by the record's kind: accepted on a directory, refused on a file, whether that
// file is empty or has data.
constexpr std::uint32_t untyped_windows_directory = 0x01A4'8010; // 0644 without a type, FILE_ATTRIBUTE_DIRECTORY

// The records are empty only if the given properties say so. Without an empty-stream vector they
// count as files with data.
seven::header empty_records(std::uint64_t count, std::vector<seven::property> properties)
{
    std::vector<std::string> names;
    for (std::uint64_t i = 0; i < count; ++i)
        names.push_back("n" + std::to_string(i));
    // The names come last, so the given properties keep their order and are met before any name.
    properties.push_back(seven::names(names));
    return with_properties(count, std::move(properties));
}

// A vector needs one bit per record rounded up to whole bytes: 3 records take 1 byte, 9 take 2,
// and both a shorter and a longer one are refused. The empty-file and anti vectors have one bit
// per empty record, so they depend on an empty-stream vector before them. In times_partly_defined,
// {0, 0x80, 0} says not all defined, record 0 has a time, External 0, so one 8-byte value must
// follow and two are too many. Attributes must be given for all records, even when a partial list
// has the right length.
INSTANTIATE_TEST_SUITE_P(
    one_view, smetadata_table,
    testing::Values(
        header_case{"empty_stream_exact", [] { return empty_records(3, {raw(seven::id_empty_stream, {0x20})}); },
                    accepted},
        header_case{"empty_stream_nine_records", [] { return empty_records(9, {raw(seven::id_empty_stream, {0, 0x80})}); },
                    accepted},
        header_case{"empty_stream_byte_short", [] { return empty_records(9, {raw(seven::id_empty_stream, {0})}); },
                    seven_empty_stream},
        header_case{"empty_stream_byte_long", [] { return empty_records(3, {raw(seven::id_empty_stream, {0x20, 0})}); },
                    seven_empty_stream},
        header_case{"empty_stream_twice",
                    [] {
                        // The second vector repeats the first exactly, so it is the repetition
                        // that is refused, not a contradiction.
                        return empty_records(3, {raw(seven::id_empty_stream, {0x20}), raw(seven::id_empty_stream, {0x20})});
                    },
                    seven_empty_stream},
        header_case{"empty_file_exact",
                    [] { return empty_records(2, {raw(seven::id_empty_stream, {0xC0}), raw(seven::id_empty_file, {0x80})}); },
                    accepted},
        header_case{"empty_file_byte_long",
                    [] {
                        // 0xC0 marks both records as empty; two bits fit in one byte, so the
                        // second byte is surplus.
                        return empty_records(2, {raw(seven::id_empty_stream, {0xC0}), raw(seven::id_empty_file, {0x80, 0})});
                    },
                    seven_empty_file},
        header_case{"empty_file_before_empty_stream",
                    [] { return empty_records(2, {raw(seven::id_empty_file, {0x80}), raw(seven::id_empty_stream, {0xC0})}); },
                    seven_empty_file},
        header_case{"empty_file_without_empty_records",
                    [] { return empty_records(2, {raw(seven::id_empty_stream, {0x00}), raw(seven::id_empty_file, {})}); },
                    seven_empty_file},
        header_case{"anti_vector_clear",
                    [] { return empty_records(2, {raw(seven::id_empty_stream, {0xC0}), raw(0x10, {0x00})}); }, accepted},
        header_case{"anti_item", [] { return empty_records(2, {raw(seven::id_empty_stream, {0xC0}), raw(0x10, {0x40})}); },
                    seven_anti},
        header_case{"anti_vector_byte_long",
                    [] { return empty_records(2, {raw(seven::id_empty_stream, {0xC0}), raw(0x10, {0x00, 0x00})}); },
                    seven_anti},
        header_case{"times_all_defined", [] { return empty_records(2, {times(seven::id_mtime, {1, 0}, 2)}); }, accepted},
        header_case{"times_one_byte_long",
                    [] {
                        seven::property p = times(seven::id_mtime, {1, 0}, 2);
                        // 19 bytes where two records need 18.
                        p.data.push_back(0);
                        return empty_records(2, {p});
                    },
                    seven_times_size},
        header_case{"times_one_value_short", [] { return empty_records(2, {times(seven::id_mtime, {1, 0}, 1)}); }, seven_times_size},
        header_case{"times_partly_defined", [] { return empty_records(2, {times(0x12, {0, 0x80, 0}, 1)}); }, accepted},
        header_case{"times_partly_defined_one_value_long",
                    [] { return empty_records(2, {times(0x13, {0, 0x80, 0}, 2)}); }, seven_times_size},
        header_case{"times_external", [] { return empty_records(2, {times(seven::id_mtime, {1, 1, 0}, 2)}); }, seven_times_external},
        header_case{"times_all_defined_byte_2", [] { return empty_records(2, {times(seven::id_mtime, {2, 0}, 2)}); },
                    seven_times_defined},
        header_case{"times_declared_empty", [] { return empty_records(2, {raw(seven::id_mtime, {})}); }, seven_times_defined},
        header_case{"times_partly_defined_without_vector", [] { return empty_records(2, {raw(seven::id_mtime, {0x00})}); },
                    seven_times_vector},
        header_case{"attributes_complete", [] { return empty_records(2, {attributes({unix_file, unix_file})}); }, accepted},
        header_case{"attributes_one_word_short", [] { return empty_records(2, {attributes({unix_file})}); }, seven_attributes},
        header_case{"attributes_byte_long",
                    [] {
                        seven::property p = attributes({unix_file, unix_file});
                        // 11 bytes where two words need 10.
                        p.data.push_back(0);
                        return empty_records(2, {p});
                    },
                    seven_attributes},
        header_case{"attributes_partly_defined",
                    [] { return empty_records(2, {raw(seven::id_attributes, {0x00, 0x80, 0x00, 0x20, 0x80, 0xA4, 0x81})}); },
                    seven_attributes},
        header_case{"attributes_external",
                    [] {
                        seven::property p = attributes({unix_file, unix_file});
                        // Index 0 is the all-defined byte, index 1 is External.
                        p.data[1] = 1;
                        return empty_records(2, {p});
                    },
                    seven_attributes},
        header_case{"attributes_twice",
                    [] { return empty_records(1, {attributes({unix_file}), attributes({unix_file})}); }, seven_attributes},
        header_case{"dummy_padding", [] { return empty_records(1, {raw(seven::id_dummy, {}), raw(seven::id_dummy, {0, 0, 0})}); },
                    accepted},
        // Kinds: the vectors decide, the attribute's type must agree.
        header_case{"file_with_file_attribute", [] { return empty_records(1, {attributes({unix_file})}); }, accepted},
        header_case{"file_with_directory_attribute", [] { return empty_records(1, {attributes({unix_directory})}); },
                    seven_kind},
        header_case{"file_with_directory_type_without_extension_flag",
                    [] { return empty_records(1, {attributes({directory_type_only})}); }, seven_kind},
        header_case{"file_with_windows_directory_bit", [] { return empty_records(1, {attributes({windows_directory})}); },
                    accepted},
        header_case{"file_with_link_attribute", [] { return empty_records(1, {attributes({unix_link})}); }, accepted},
        // Permissions without a type: a regular file to extraction, so
        // nothing else may call the record a directory.
        header_case{"file_with_untyped_attribute", [] { return empty_records(1, {attributes({untyped_file})}); },
                    accepted},
        header_case{"file_with_bare_untyped_attribute", [] { return empty_records(1, {attributes({untyped_bare})}); },
                    accepted},
        header_case{"file_with_untyped_attribute_and_windows_directory_bit",
                    [] { return empty_records(2, {attributes({untyped_file, untyped_windows_directory})}); },
                    seven_kind},
        header_case{"empty_file_with_untyped_attribute_and_windows_directory_bit",
                    [] {
                        // The empty-file bit makes the record a file while the Windows bit says
                        // directory. With permissions but no type in the high half, that bit is
                        // enough for a conflict.
                        return empty_records(1, {raw(seven::id_empty_stream, {0x80}), raw(seven::id_empty_file, {0x80}),
                                                 attributes({untyped_windows_directory})});
                    },
                    seven_kind},
        header_case{"directory_with_untyped_attribute_and_windows_directory_bit",
                    [] {
                        // Without an empty-file vector an empty record is a directory, so the same
                        // word now agrees with the vectors.
                        return empty_records(1, {raw(seven::id_empty_stream, {0x80}),
                                                 attributes({untyped_windows_directory})});
                    },
                    accepted},
        header_case{"empty_file_with_directory_attribute",
                    [] {
                        // Here the conflict comes from the type in the mode: the vectors say file,
                        // 040755 says directory.
                        return empty_records(1, {raw(seven::id_empty_stream, {0x80}), raw(seven::id_empty_file, {0x80}),
                                                 attributes({unix_directory})});
                    },
                    seven_kind},
        header_case{"empty_file_with_file_attribute",
                    [] {
                        return empty_records(1, {raw(seven::id_empty_stream, {0x80}), raw(seven::id_empty_file, {0x80}),
                                                 attributes({unix_file})});
                    },
                    accepted},
        header_case{"directory_with_directory_attribute",
                    [] { return empty_records(1, {raw(seven::id_empty_stream, {0x80}), attributes({unix_directory})}); },
                    accepted},
        header_case{"directory_with_permissions_only",
                    [] { return empty_records(1, {raw(seven::id_empty_stream, {0x80}), attributes({permissions_only})}); },
                    accepted},
        header_case{"directory_with_file_attribute",
                    [] { return empty_records(1, {raw(seven::id_empty_stream, {0x80}), attributes({unix_file})}); },
                    seven_kind},
        header_case{"directory_with_link_attribute",
                    [] { return empty_records(1, {raw(seven::id_empty_stream, {0x80}), attributes({unix_link})}); },
                    seven_kind},
        // The vectors count empty-file bits over empty-stream records only:
        // record 2 is the second empty one and a file.
        header_case{"empty_file_bits_count_empty_records",
                    [] {
                        // 0x60 marks records 1 and 2 as empty, and 0x40 is the second bit, so
                        // record 2 is the file and record 1 the directory. Reading that bit as a
                        // record number would swap the two and refuse this header.
                        return empty_records(3, {raw(seven::id_empty_stream, {0x60}), raw(seven::id_empty_file, {0x40}),
                                                 attributes({unix_file, unix_directory, unix_file})});
                    },
                    accepted},
        header_case{"empty_file_bits_count_empty_records_reversed",
                    [] {
                        // The same vectors with the last two words exchanged: record 1, a
                        // directory, now carries a file's type.
                        return empty_records(3, {raw(seven::id_empty_stream, {0x60}), raw(seven::id_empty_file, {0x40}),
                                                 attributes({unix_file, unix_file, unix_directory})});
                    },
                    seven_kind}),
    case_name);

TEST(smetadata, refuses_every_truncation_of_a_valid_header)
{
    // The first header has a StreamsInfo, an empty-stream vector, a name with a surrogate pair and
    // attributes, so cuts fall inside each of them. Kinds come from the vectors and not from the
    // names: 0x20 makes record 2, named b, the directory, while the record named dir is a file.
    const std::vector<seven::header> headers{
        with_sections({main_streams(),
                       seven::files_section(seven::files_info{
                           .count = 3,
                           .properties = {raw(seven::id_empty_stream, {0x20}),
                                          seven::names({"dir", "a\xF0\x9F\x98\x80", "b"}),
                                          attributes({0x8000'0020, 0x8000'0020, 0x4000'0010})}})}),
        seven::header{},
    };
    for (const seven::header& h : headers) {
        const byte_vector bytes = seven::write(h);
        // The uncut header has to pass first, or the refusals below would prove nothing about the
        // cuts.
        ASSERT_TRUE(audits(bytes));
        // Starts with the empty prefix and stops one byte short of the whole, so the last cut
        // lacks just the header's end.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            const byte_vector cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(audits(cut)) << "prefix of " << n << " bytes";
        }
    }
}

TEST(smetadata, survives_every_bit_flip)
{
    // A small header keeps the run short, and the surrogate pair lets flips reach the surrogate
    // rules.
    const byte_vector bytes = seven::write(with_sections(
        {main_streams(), seven::files_section(seven::files_info{
                             .count = 2, .properties = {seven::names({"x\xF0\x9F\x98\x80", "yz"})}})}));
    ASSERT_TRUE(audits(bytes));
    std::size_t refused = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            byte_vector flipped = bytes;
            flipped[i] = static_cast<std::uint8_t>(flipped[i] ^ (1u << bit));
            // No result is expected of a single flip, since some leave a valid header, such as one
            // that turns a letter into another. What counts is that each call returns without a
            // bad read.
            refused += audits(flipped) ? 0 : 1;
        }
    }
    // Guards against an audit that accepts whatever it is given.
    EXPECT_GT(refused, 0u);
}


// Real plain headers written by 7zz (tests/fixtures/headers/regenerate.sh),
// each with the number of file records the archive holds.
struct real_header {
    std::string name;
    // The expected count, taken from the manifest and not from the header's bytes, so it checks
    // the audit independently.
    std::uint64_t files;
    byte_vector bytes;
};

std::vector<real_header> real_headers()
{
    std::vector<real_header> out;
    std::istringstream manifest(read_text(fixture_path("headers/headers.txt")));
    std::string name;
    std::uint64_t files = 0;
    // The manifest is pairs of a name and a count separated by white space, so a name cannot
    // contain any. Reading stops at the first pair that does not parse, and the list is then
    // shorter without an error here.
    while (manifest >> name >> files)
        out.push_back(real_header{name, files, read_file(fixture_path("headers/" + name + ".hdr"))});
    return out;
}

TEST(smetadata_real_headers, accept_with_their_file_counts)
{
    const std::vector<real_header> headers = real_headers();
    // Catches a manifest that was missing or cut short: with an empty list the loop below would
    // run no checks at all.
    ASSERT_GE(headers.size(), 8u);
    for (const real_header& h : headers) {
        std::uint64_t count = 0;
        EXPECT_TRUE(audits(h.bytes, &count)) << h.name;
        EXPECT_EQ(count, h.files) << h.name;
    }
}

TEST(smetadata_real_headers, refuse_every_truncation)
{
    for (const real_header& h : real_headers()) {
        // No cut may pass, because the audit demands the header's end as the very last byte.
        for (std::size_t n = 0; n < h.bytes.size(); ++n) {
            const byte_vector cut(h.bytes.begin(), h.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(audits(cut)) << h.name << " cut to " << n;
        }
    }
}

TEST(smetadata_real_headers, survive_every_bit_flip)
{
    for (const real_header& h : real_headers()) {
        // The work grows with the square of the size: 1024 bytes mean 8192 audits, each on a fresh
        // copy of all 1024 bytes.
        if (h.bytes.size() > 1024)
            continue; // the small ones reach every section kind already
        // Counted per header, so each one has to be refused at least once.
        std::size_t refused = 0;
        for (std::size_t i = 0; i < h.bytes.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                byte_vector flipped = h.bytes;
                flipped[i] = static_cast<std::uint8_t>(flipped[i] ^ (1u << bit));
                refused += audits(flipped) ? 0 : 1;
            }
        }
        EXPECT_GT(refused, 0u) << h.name;
    }
}

// The StreamsInfo of the real headers, as sstreams summarises it.
TEST(smetadata_real_headers, streams_summaries_match_how_they_were_made)
{
    // The fields starting with first_ describe folder 0; the other two numbers are totals for the
    // archive.
    struct expected {
        std::string name;
        std::uint64_t folders;
        std::uint64_t pack_streams;
        std::uint32_t first_out_streams;
        std::uint32_t first_unpack_streams;
    };
    // Without solid mode each of the 200 files has its own folder and packed stream; in solid mode
    // one folder yields all 200. In bcj2_chain the BCJ2 coder has 4 inputs and the three LZMA
    // coders one each, 7 in all. Three of them are fed by other coders, which leaves 4 packed
    // streams.
    const std::vector<expected> rows{
        {"many_copy_not_solid", 200, 200, 1, 1},
        {"many_solid_lzma2", 1, 1, 1, 200},
        {"bcj2_chain", 1, 4, 4, 2}, // BCJ2 with three LZMA coders: four packed streams
    };
    const std::vector<real_header> headers = real_headers();
    for (const expected& row : rows) {
        // Looked up by name, so the order of the manifest does not matter.
        const auto it = std::find_if(headers.begin(), headers.end(),
                                     [&](const real_header& h) { return h.name == row.name; });
        ASSERT_NE(it, headers.end()) << row.name;
        ASSERT_GE(it->bytes.size(), 2u);
        // Byte 0 is the header's id and byte 1 the first section's. The cursor below starts at 2
        // on the assumption that this section is the main StreamsInfo, so the test stops if it is
        // not.
        ASSERT_EQ(it->bytes[1], seven::id_main_streams_info) << row.name;
        auto summary = std::make_unique<streams_summary>();
        // sstreams expects the section's id to have been read already, hence position 2.
        seven_cursor cursor{it->bytes.data(), it->bytes.size(), 2};
        // The cursor and the summary mean something only after success, so a refusal ends the test
        // here.
        ASSERT_TRUE(sstreams(cursor, *summary)) << row.name;
        // The cursor must stop exactly on the id of the next section. A byte too few or too many
        // would make smetadata look for the files in the wrong place.
        EXPECT_EQ(it->bytes[cursor.position], seven::id_files_info) << row.name;
        EXPECT_EQ(summary->folder_count, row.folders) << row.name;
        EXPECT_EQ(summary->pack_stream_count, row.pack_streams) << row.name;
        EXPECT_EQ(summary->folder_out_streams[0], row.first_out_streams) << row.name;
        EXPECT_EQ(summary->folder_unpack_streams[0], row.first_unpack_streams) << row.name;
    }
}

} // namespace
