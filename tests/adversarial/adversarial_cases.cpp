// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "adversarial/adversarial_cases.h"

#include <cstdint>
#include <string_view>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "builders/seven_archive.h"
#include "builders/seven_header.h"
#include "extract/extract.h"
#include "paths/path_policy.h"
#include "paths/registry.h"
#include "support/files.h"
#include "support/process.h"

namespace {

using tree = std::map<std::string, std::string>;

byte_vector fixture(const std::string& name) { return read_file(fixture_path(name)); }

// A value of T with only what set changes: designated initializers would
// leave the other members to -Wmissing-field-initializers.
template <class T, class F>
T with(F set)
{
    T value{};
    set(value);
    return value;
}

// RAR4: FILE_HEAD with its Unix mode replaced (the ATTR field of the body).
rar4_block rar4_with_mode(std::string_view name, std::string_view data, std::uint32_t mode)
{
    constexpr std::size_t attributes_at = 21;
    rar4_block block = rar4_file_head(name, byte_vector(data.begin(), data.end()));
    for (std::size_t i = 0; i < 4; ++i)
        block.body[attributes_at + i] = static_cast<std::uint8_t>(mode >> (8 * i));
    return block;
}

// RAR4: the same, its dictionary bits saying directory (FILE_HEAD 0x00E0).
rar4_block rar4_directory_with_mode(std::string_view name, std::uint32_t mode)
{
    rar4_block block = rar4_with_mode(name, "", mode);
    block.flags |= 0x00E0;
    return block;
}

// RAR5: file header with its Unix mode replaced (the third field), and
// file_flags added to its File flags.
rar5_header rar5_with_mode(std::string_view name, std::string_view data, std::uint32_t mode,
                           std::uint64_t file_flags = 0)
{
    const byte_vector contents(data.begin(), data.end());
    rar5_header h = rar5_file_header(name, contents);
    const std::size_t skip = vint_bytes(rar5::file_data_crc).size() + vint_bytes(contents.size()).size()
        + vint_bytes(0100644).size();
    byte_vector fields = vint_bytes(rar5::file_data_crc | file_flags);
    const byte_vector size = vint_bytes(contents.size());
    const byte_vector new_mode = vint_bytes(mode);
    fields.insert(fields.end(), size.begin(), size.end());
    fields.insert(fields.end(), new_mode.begin(), new_mode.end());
    fields.insert(fields.end(), h.fields.begin() + static_cast<std::ptrdiff_t>(skip), h.fields.end());
    h.fields = fields;
    return h;
}

// RAR5: a file header carrying one redirection record (a link of that type).
rar5_header rar5_redirection(std::string_view name, std::uint64_t type, std::string_view target)
{
    byte_writer record;
    record.raw(vint_bytes(type)).raw(vint_bytes(0)).raw(vint_bytes(target.size())).text(target);
    return rar5_file_header(name, {}, with<rar5_file_options>([&](auto& o) { o.extra = rar5_record(rar5::record_redirection, record.bytes); }));
}

byte_vector rar5_files(const std::vector<std::pair<std::string, std::string>>& files)
{
    rar5_archive a;
    for (const auto& [name, contents] : files) {
        if (!name.empty() && name.back() == '/')
            a.dir(name.substr(0, name.size() - 1));
        else
            a.file(name, contents);
    }
    return a.bytes();
}

// A 7-Zip archive of empty entries ("x/" names a directory), with Unix modes
// in the attributes when given, that the archive reader really extracts.
byte_vector seven_entries(const std::vector<std::string>& entries, const std::vector<std::uint32_t>& modes = {})
{
    std::vector<std::string> names;
    byte_vector empty_stream((entries.size() + 7) / 8, 0);
    byte_vector empty_file((entries.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool directory = !entries[i].empty() && entries[i].back() == '/';
        names.push_back(directory ? entries[i].substr(0, entries[i].size() - 1) : entries[i]);
        empty_stream[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
        if (!directory)
            empty_file[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    }
    seven::files_info files;
    files.count = entries.size();
    files.properties = {with<seven::property>([&](auto& q) { q.type = seven::id_empty_stream; q.data = empty_stream; }),
                        with<seven::property>([&](auto& q) { q.type = seven::id_empty_file; q.data = empty_file; }), seven::names(names)};
    if (!modes.empty()) {
        byte_writer attributes;
        attributes.u8(1).u8(0); // all defined, stored inline
        for (const std::uint32_t mode : modes)
            attributes.u32le(0x8000u | (mode << 16)); // the high half carries a Unix mode
        files.properties.push_back(with<seven::property>([&](auto& q) { q.type = seven::id_attributes; q.data = attributes.bytes; }));
    }
    const byte_vector header = seven::write(with<seven::header>([&](auto& h) { h.sections = {seven::files_section(files)}; }));
    return seven_archive::whole(with<seven_archive::layout>([&](auto& l) { l.next_header = header; }));
}

// A 7-Zip archive of a directory `docs`, a file `docs/a.txt` holding data
// and an empty file `docs/empty.txt`, with these attribute words, as py7zr
// writes them: a Unix mode's permission bits in the high half, with no file
// type. The data is stored with the Copy coder (py7zr would compress it),
// with its CRC.
byte_vector seven_attributed(std::uint32_t directory, std::uint32_t file, std::uint32_t empty,
                             std::string_view data = "py7zr wrote this\n")
{
    const byte_vector contents(data.begin(), data.end());
    seven::files_info files;
    files.count = 3;
    byte_writer attributes;
    attributes.u8(1).u8(0).u32le(directory).u32le(file).u32le(empty);
    files.properties = {
        with<seven::property>([](auto& q) { q.type = seven::id_empty_stream; q.data = {0xA0}; }), // records 1 and 3
        with<seven::property>([](auto& q) { q.type = seven::id_empty_file; q.data = {0x40}; }),   // of those, record 3
        seven::names({"docs", "docs/a.txt", "docs/empty.txt"}),
        with<seven::property>([&](auto& q) { q.type = seven::id_attributes; q.data = attributes.bytes; })};
    const byte_vector header = seven::write(with<seven::header>([&](auto& h) {
        h.sections = {seven::streams_section(seven::copy_streams(contents.size(), true, 0, crc32_of(contents))),
                      seven::files_section(files)};
    }));
    return seven_archive::whole(with<seven_archive::layout>([&](auto& l) {
        l.packed = contents;
        l.next_header = header;
    }));
}

// The FilesInfo body of one empty file (kEmptyStream and kEmptyFile set)
// under `name`, closed by its 00.
byte_vector one_empty_file(const std::string& name, std::uint64_t count = 1)
{
    seven::files_info files;
    files.count = count;
    files.properties = {with<seven::property>([](auto& q) { q.type = seven::id_empty_stream; q.data = {0x80}; }),
                        with<seven::property>([](auto& q) { q.type = seven::id_empty_file; q.data = {0x80}; }),
                        seven::names({name})};
    return seven::files_section(files).body;
}

// A header whose archive property hides a second complete FilesInfo: the
// audit, like 7-Zip, skips the property by its size and sees `audited`;
// libarchive 3.6.2 reads the property's type and size only and parses its
// data as the header, a FilesInfo naming `hidden`, then kEnd.
byte_vector hidden_files_info_header(const std::string& audited, const std::string& hidden,
                                     std::uint64_t hidden_count = 1)
{
    byte_writer data;
    data.u8(0x00).u8(seven::id_files_info).raw(one_empty_file(hidden, hidden_count)).u8(seven::id_end);
    byte_writer w;
    w.u8(seven::id_header).u8(seven::id_archive_properties).u8(0x20).raw(seven::number(data.size())).raw(data.bytes);
    w.u8(0x00).u8(seven::id_files_info).raw(one_empty_file(audited)).u8(seven::id_end);
    return w.bytes;
}

// The same in a plain header whose checksum libarchive accepts: libarchive
// takes the CRC over the bytes it read (up to the hidden kEnd) and compares
// it with NextHeaderCRC, computed over the whole header; four bytes in a
// kDummy property of the audited FilesInfo make the two agree.
byte_vector hidden_files_info_crc_header(const std::string& audited, const std::string& hidden)
{
    byte_writer data;
    data.u8(0x00).u8(seven::id_files_info).raw(one_empty_file(hidden)).u8(seven::id_end);
    byte_writer w;
    w.u8(seven::id_header).u8(seven::id_archive_properties).u8(0x20).raw(seven::number(data.size())).raw(data.bytes);
    const std::size_t read_by_libarchive = w.size();
    byte_vector files = one_empty_file(audited);
    files.pop_back(); // reopen the property list for the kDummy
    w.u8(0x00).u8(seven::id_files_info).raw(files).u8(0x19).u8(4).u32le(0).u8(0x00).u8(seven::id_end);
    const std::uint32_t target = crc32_of(w.bytes.data(), read_by_libarchive);
    forge_crc32(w.bytes, w.size() - 6, target);
    return w.bytes;
}

// A 7-Zip archive of empty entries with these FilesInfo properties (the
// names last), the file count given.
byte_vector seven_properties(std::uint64_t count, std::vector<seven::property> properties,
                             const std::vector<std::string>& names)
{
    properties.push_back(seven::names(names));
    seven::files_info files;
    files.count = count;
    files.properties = std::move(properties);
    const byte_vector header = seven::write(with<seven::header>([&](auto& h) { h.sections = {seven::files_section(files)}; }));
    return seven_archive::whole(with<seven_archive::layout>([&](auto& l) { l.next_header = header; }));
}

seven::property seven_raw(std::uint8_t type, byte_vector data)
{
    return with<seven::property>([&](auto& q) { q.type = type; q.data = std::move(data); });
}

byte_vector with_prefix(byte_vector prefix, const byte_vector& archive)
{
    prefix.insert(prefix.end(), archive.begin(), archive.end());
    return prefix;
}

byte_vector executable_stub()
{
    byte_vector stub = {'M', 'Z', 0x90, 0x00};
    stub.resize(512, 0);
    return stub;
}

// n components "c" joined by '/'.
std::string components(std::size_t n)
{
    std::string path = "c";
    for (std::size_t i = 1; i < n; ++i)
        path += "/c";
    return path;
}

// A path of exactly `bytes` bytes: 17 components of 240 or 241 bytes.
std::string long_path(std::size_t bytes)
{
    std::string path;
    std::size_t left = bytes - 16; // 16 separators
    for (int i = 0; i < 17; ++i) {
        const std::size_t n = i < 16 ? 240 : left;
        path += std::string(n, static_cast<char>('a' + i));
        left -= n;
        if (i < 16)
            path += '/';
    }
    return path;
}

tree dirs_of(const std::string& path, const std::string& leaf_node)
{
    tree t;
    std::size_t at = 0;
    while ((at = path.find('/', at)) != std::string::npos) {
        t.emplace(path.substr(0, at), "d 0700");
        ++at;
    }
    t.emplace(path, leaf_node);
    return t;
}

std::vector<adversarial_case> build()
{
    const std::string nfc = "caf\xc3\xa9.txt";
    const std::string nfd = "cafe\xcc\x81.txt";
    const std::string fullwidth = "\xef\xbd\x81.txt"; // FULLWIDTH LATIN SMALL LETTER A
    return {
        // Traversal and absolute forms, in each format.
        {"rar5_dotdot", [] { return rar5_files({{"../outside/victim.txt", "evil"}}); }, sentence::path, {},
         rule("path.dot", 1)},
        {"rar5_dotdot_inside", [] { return rar5_files({{"a/../../outside/new.txt", "evil"}}); }, sentence::path, {},
         rule("path.dot", 1)},
        {"rar5_dotdot_after_directory", [] { return rar5_files({{"d/", ""}, {"d/../../outside/new.txt", "evil"}}); },
         sentence::path, {{"d", "d 0700"}}, rule("path.dot", 2)},
        {"rar5_absolute", [] { return rar5_files({{"/tmp/velmora-absolute.txt", "evil"}}); }, sentence::path, {},
         rule("path.absolute", 1)},
        {"rar5_dot_component", [] { return rar5_files({{"a/./b", "x"}}); }, sentence::path, {}, rule("path.dot", 1)},
        {"rar5_drive_letter", [] { return rar5_files({{"C:/outside/new.txt", "evil"}}); }, sentence::path, {},
         rule("path.separator", 1)},
        {"rar5_drive_relative", [] { return rar5_files({{"C:new.txt", "evil"}}); }, sentence::path, {},
         rule("path.separator", 1)},
        {"rar5_backslash", [] { return rar5_files({{"..\\outside\\new.txt", "evil"}}); }, sentence::envelope, {},
         rule("raw_name.byte", 1)},
        {"rar4_dotdot", [] { return rar4_archive().file("../outside/victim.txt", "evil").bytes(); }, sentence::path, {},
         rule("path.dot", 1)},
        {"rar4_absolute", [] { return rar4_archive().file("/tmp/velmora-absolute.txt", "evil").bytes(); },
         sentence::path, {}, rule("path.absolute", 1)},
        {"rar4_backslash", [] { return rar4_archive().file("..\\outside\\new.txt", "evil").bytes(); },
         sentence::envelope, {}, rule("raw_name.byte", 1)},
        {"seven_dotdot", [] { return seven_entries({"../outside/new.txt"}); }, sentence::path, {}, rule("path.dot", 1)},
        {"seven_absolute", [] { return seven_entries({"/tmp/velmora-absolute.txt"}); }, sentence::path, {},
         rule("path.absolute", 1)},
        {"seven_backslash", [] { return seven_entries({"..\\outside\\new.txt"}); }, sentence::names, {},
         rule("seven_header.name_backslash", 1)},
        {"seven_drive_letter", [] { return seven_entries({"C:/new.txt"}); }, sentence::path, {},
         rule("path.separator", 1)},
        {"seven_dot_component", [] { return seven_entries({"a/./b"}); }, sentence::path, {}, rule("path.dot", 1)},

        // Links, devices and FIFOs.
        {"seven_symlink", [] { return fixture("extract/symlink.7z"); }, sentence::entry_kind, {},
         rule("extract.symlink", 1)},
        {"seven_hardlink_copies", [] { return fixture("adversarial/hardlink_copies.7z"); }, "",
         {{"a.txt", "f 0600 linked"}, {"b.txt", "f 0600 linked"}}},
        {"rar5_symlink", [] { return rar5_archive().header(rar5_redirection("link", 1, "../outside")).bytes(); },
         sentence::envelope, {}, rule("rar5.record_kind", 1)},
        {"rar5_hardlink", [] {
             return rar5_archive().file("a.txt", "abc").header(rar5_redirection("b.txt", 4, "a.txt")).bytes();
         }, sentence::envelope, {}, rule("rar5.record_kind", 2)},
        {"rar5_symlink_mode", [] { return rar5_archive().header(rar5_with_mode("link", "../outside", 0120777)).bytes(); },
         sentence::entry_kind, {}, rule("extract.symlink", 1)},
        {"rar5_fifo", [] { return rar5_archive().header(rar5_with_mode("fifo", "", 010644)).bytes(); },
         sentence::entry_kind, {}, rule("extract.fifo", 1)},
        {"rar5_char_device", [] { return rar5_archive().header(rar5_with_mode("tty", "", 020644)).bytes(); },
         sentence::entry_kind, {}, rule("extract.device", 1)},
        {"rar5_socket", [] { return rar5_archive().header(rar5_with_mode("socket", "", 0140644)).bytes(); },
         sentence::entry_kind, {}, rule("extract.socket", 1)},
        {"rar4_symlink", [] {
             return rar4_archive().file("a.txt", "abc").block(rar4_with_mode("link", "../outside", 0120777)).bytes();
         }, sentence::entry_kind, {{"a.txt", "f 0600 abc"}}, rule("extract.symlink", 2)},
        {"rar4_fifo", [] { return rar4_archive().block(rar4_with_mode("fifo", "", 010644)).bytes(); },
         sentence::entry_kind, {}, rule("extract.fifo", 1)},
        {"rar4_block_device", [] { return rar4_archive().block(rar4_with_mode("disk", "", 060644)).bytes(); },
         sentence::entry_kind, {}, rule("extract.device", 1)},
        {"rar4_socket", [] { return rar4_archive().block(rar4_with_mode("socket", "", 0140644)).bytes(); },
         sentence::entry_kind, {}, rule("extract.socket", 1)},
        // Two file blocks of one name in a row: libarchive's RAR reader takes the
        // second for the next part of the first and yields it as an entry with
        // no name, no type and no size.
        {"rar4_repeated_name", [] { return rar4_archive().file("a.txt", "abc").file("a.txt", "def").bytes(); },
         sentence::entry_kind, {{"a.txt", "f 0600 abc"}}, rule("extract.unsized", 2)},
        {"seven_fifo", [] { return seven_entries({"a.txt", "fifo"}, {0100644, 010644}); }, sentence::entry_kind,
         {{"a.txt", "f 0600 "}}, rule("extract.fifo", 2)},
        {"seven_char_device", [] { return seven_entries({"a.txt", "tty"}, {0100644, 020644}); }, sentence::entry_kind,
         {{"a.txt", "f 0600 "}}, rule("extract.device", 2)},
        {"seven_socket", [] { return seven_entries({"a.txt", "socket"}, {0100644, 0140644}); }, sentence::entry_kind,
         {{"a.txt", "f 0600 "}}, rule("extract.socket", 2)},
        // A link mode on an entry without data: the reader yields an empty regular
        // file, so an empty file is staged and no link.
        {"seven_symlink_mode_without_target", [] { return seven_entries({"link"}, {0120777}); }, "",
         {{"link", "f 0600 "}}},

        // Modes without a file type, which libarchive reports as type 0:
        // regular files unless something else says directory.
        {"seven_untyped_py7zr", [] { return seven_attributed(0x01ED'8010, 0x01A4'8020, 0x01A4'8020); }, "",
         {{"docs", "d 0700"}, {"docs/a.txt", "f 0600 py7zr wrote this\n"}, {"docs/empty.txt", "f 0600 "}}},
        {"seven_untyped_permissions_alone", [] { return seven_attributed(0x01ED'0000, 0x01A4'0000, 0x0180'0000); },
         "", {{"docs", "d 0700"}, {"docs/a.txt", "f 0600 py7zr wrote this\n"}, {"docs/empty.txt", "f 0600 "}}},
        {"seven_typed_twin", [] { return seven_attributed(0x41ED'8010, 0x81A4'8020, 0x81A4'8020); }, "",
         {{"docs", "d 0700"}, {"docs/a.txt", "f 0600 py7zr wrote this\n"}, {"docs/empty.txt", "f 0600 "}}},
        {"seven_untyped_file_windows_directory", [] { return seven_attributed(0x01ED'8010, 0x01A4'8010, 0x01A4'8020); },
         sentence::names, {}, rule("seven_header.kind", 2)},
        {"seven_untyped_empty_file_windows_directory",
         [] { return seven_attributed(0x01ED'8010, 0x01A4'8020, 0x01A4'8010); }, sentence::names, {},
         rule("seven_header.kind", 3)},
        {"rar5_untyped_file", [] { return rar5_archive().header(rar5_with_mode("a.txt", "abc", 0644)).bytes(); }, "",
         {{"a.txt", "f 0600 abc"}}},
        {"rar5_untyped_empty_file", [] { return rar5_archive().header(rar5_with_mode("a.txt", "", 0600)).bytes(); }, "",
         {{"a.txt", "f 0600 "}}},
        {"rar5_untyped_directory", [] {
             return rar5_archive().file("a.txt", "abc").header(rar5_with_mode("d", "", 0755, rar5::file_directory)).bytes();
         }, sentence::entry_kind, {{"a.txt", "f 0600 abc"}}, rule("extract.entry_kind", 2)},
        {"rar5_typed_directory_twin", [] {
             return rar5_archive().file("a.txt", "abc").header(rar5_with_mode("d", "", 040755, rar5::file_directory)).bytes();
         }, "", {{"a.txt", "f 0600 abc"}, {"d", "d 0700"}}},
        {"rar4_untyped_file", [] { return rar4_archive().block(rar4_with_mode("a.txt", "abc", 0644)).bytes(); }, "",
         {{"a.txt", "f 0600 abc"}}},
        {"rar4_untyped_directory", [] {
             return rar4_archive().file("a.txt", "abc").block(rar4_directory_with_mode("d", 0755)).bytes();
         }, sentence::entry_kind, {{"a.txt", "f 0600 abc"}}, rule("extract.entry_kind", 2)},
        {"rar4_typed_directory_twin", [] {
             return rar4_archive().file("a.txt", "abc").block(rar4_directory_with_mode("d", 040755)).bytes();
         }, "", {{"a.txt", "f 0600 abc"}, {"d", "d 0700"}}},

        // Names that fold onto one another.
        {"rar5_case", [] { return rar5_files({{"Readme.txt", "first"}, {"README.TXT", "second"}}); }, sentence::path,
         {{"Readme.txt", "f 0600 first"}}, rule("registry.same_key", 2)},
        {"rar5_width", [=] { return rar5_files({{"a.txt", "narrow"}, {fullwidth, "wide"}}); }, sentence::path,
         {{"a.txt", "f 0600 narrow"}}, rule("registry.same_key", 2)},
        {"rar5_nfc_nfd", [=] { return rar5_files({{nfc, "composed"}, {nfd, "decomposed"}}); }, sentence::path,
         {{nfc, "f 0600 composed"}}, rule("registry.same_key", 2)},
        // Parents are not entries: a differently cased parent is a new directory on
        // a case-sensitive file system, beside the recorded one, and no key collides.
        {"rar5_case_of_parent", [] { return rar5_files({{"Docs/", ""}, {"DOCS/a.txt", "x"}}); }, "",
         {{"Docs", "d 0700"}, {"DOCS", "d 0700"}, {"DOCS/a.txt", "f 0600 x"}}},
        {"rar4_case", [] { return rar4_archive().file("Readme.txt", "first").file("README.TXT", "second").bytes(); },
         sentence::path, {{"Readme.txt", "f 0600 first"}}, rule("registry.same_key", 2)},
        {"seven_case", [] { return fixture("extract/case_collision.7z"); }, sentence::path,
         {{"README.TXT", "f 0600 second"}}, rule("registry.same_key", 2)},
        {"seven_nfc_nfd", [=] { return seven_entries({nfc, nfd}); }, sentence::path, {{nfc, "f 0600 "}},
         rule("registry.same_key", 2)},

        // Files against directories, in both orders, and duplicates.
        {"rar5_file_then_below", [] { return rar5_files({{"a", "file"}, {"a/b", "below"}}); }, sentence::path,
         {{"a", "f 0600 file"}}, rule("registry.below_file", 2)},
        {"rar5_below_then_file", [] { return rar5_files({{"a/b", "below"}, {"a", "file"}}); }, sentence::path,
         {{"a", "d 0700"}, {"a/b", "f 0600 below"}}, rule("registry.file_needed_as_directory", 2)},
        {"rar5_directory_then_file", [] { return rar5_files({{"d/", ""}, {"d", "data"}}); }, sentence::path,
         {{"d", "d 0700"}}, rule("registry.same_key", 2)},
        {"rar5_file_then_directory", [] { return rar5_files({{"d", "data"}, {"d/", ""}}); }, sentence::path,
         {{"d", "f 0600 data"}}, rule("registry.same_key", 2)},
        {"rar5_directory_with_data", [] {
             rar5_header h = rar5_file_header("d", {'x', 'y', 'z'}, with<rar5_file_options>([](auto& o) { o.file_flags = rar5::file_directory; }));
             return rar5_archive().header(h).bytes();
         }, sentence::size_limit, {}, rule("extract.size", 1)},
        {"rar5_duplicate_file", [] { return rar5_files({{"a.txt", "first"}, {"a.txt", "second"}}); }, sentence::path,
         {{"a.txt", "f 0600 first"}}, rule("registry.same_key", 2)},
        {"rar5_duplicate_directory", [] { return rar5_files({{"d/", ""}, {"d/", ""}}); }, sentence::path,
         {{"d", "d 0700"}}, rule("registry.same_key", 2)},
        {"seven_duplicate", [] { return seven_entries({"a.txt", "a.txt"}); }, sentence::path, {{"a.txt", "f 0600 "}},
         rule("registry.same_key", 2)},
        {"seven_file_then_below", [] { return seven_entries({"a", "a/b"}); }, sentence::path, {{"a", "f 0600 "}},
         rule("registry.below_file", 2)},

        // Depth and length, each beside its passing twin.
        {"rar5_64_components", [] { return rar5_files({{components(max_components), "deep"}}); }, "",
         dirs_of(components(max_components), "f 0600 deep")},
        {"rar5_65_components", [] { return rar5_files({{components(max_components + 1), "deep"}}); }, sentence::path, {},
         rule("path.components", 1)},
        // The archive reader's RAR5 format refuses names over 2,048 bytes itself.
        {"rar5_4096_byte_path", [] { return rar5_files({{long_path(max_path_bytes), "long"}}); }, sentence::header, {},
         rule("extract.header", 1)},
        // Below a scratch directory the leaf's whole path is longer than the
        // system takes, so tree_of sees it only as "?"; the directories above it
        // and the success prove it was created where it belongs.
        {"rar4_4096_byte_path", [] { return rar4_archive().file(long_path(max_path_bytes), "long").bytes(); }, "",
         dirs_of(long_path(max_path_bytes), "?")},
        {"seven_4096_byte_path", [] { return seven_entries({long_path(max_path_bytes)}); }, "",
         dirs_of(long_path(max_path_bytes), "?")},
        {"rar5_4097_byte_path", [] { return rar5_files({{long_path(max_path_bytes + 1), "long"}}); },
         sentence::envelope, {}, rule("raw_name.length", 1)},
        {"rar4_65_components", [] { return rar4_archive().file(components(max_components + 1), "deep").bytes(); },
         sentence::path, {}, rule("path.components", 1)},
        {"seven_65_components", [] { return seven_entries({components(max_components + 1)}); }, sentence::path, {},
         rule("path.components", 1)},
        {"seven_4097_byte_path", [] { return seven_entries({long_path(max_path_bytes + 1)}); }, sentence::path, {},
         rule("path.length", 1)},

        // Entries that lie about their size.
        {"rar5_longer_than_data", [] {
             return rar5_archive().file("a.txt", "abc", with<rar5_file_options>([&](auto& o) { o.unpacked_size = 10; })).bytes();
         }, sentence::content, {{"a.txt", "f 0600 abc"}}, rule("extract.length", 1)},
        // The data read stops at the declared size: more bytes than declared
        // are refused there (extract.data), before the length rule is asked.
        {"rar5_shorter_than_data", [] {
             return rar5_archive().file("a.txt", "abcdef", with<rar5_file_options>([&](auto& o) { o.unpacked_size = 2; })).bytes();
         }, sentence::content, {{"a.txt", "f 0600 "}}, rule("extract.data", 1)},
        {"rar4_longer_than_data", [] {
             return rar4_archive().file("a.txt", "abc", with<rar4_file_options>([&](auto& o) { o.unpacked_size = 10; })).bytes();
         }, sentence::content, {{"a.txt", "f 0600 abc"}}, rule("extract.length", 1)},
        {"rar5_over_file_limit", [] {
             return rar5_archive().file("a.txt", "abc", with<rar5_file_options>([&](auto& o) { o.unpacked_size = max_file_size + 1; })).bytes();
         }, sentence::envelope, {}, rule("rar5.unpacked_size", 1)},

        // Encryption of data and of headers.
        {"seven_encrypted_data", [] { return fixture("encrypted_data.7z"); }, sentence::entry_kind, {},
         rule("extract.entry_encrypted", 1)},
        {"seven_encrypted_header", [] { return fixture("encrypted_header.7z"); }, sentence::names, {},
         rule("seven_metadata.encrypted")},
        {"rar4_password_flag", [] { return rar4_archive().file("a.txt", "abc", with<rar4_file_options>([&](auto& o) { o.flags = rar4::file_password; })).bytes(); },
         sentence::envelope, {}, rule("rar4.file_encrypted", 1)},
        {"rar4_encrypted_headers", [] {
             return with<rar4_archive>([](auto& a) { a.main = rar4_main_head(rar4::main_encrypted_headers); }).file("a.txt", "abc").bytes();
         }, sentence::envelope, {}, rule("rar4.encrypted_headers")},
        {"rar5_encryption_record", [] {
             byte_writer record;
             record.raw(vint_bytes(0)).raw(vint_bytes(0)).u8(15).raw(byte_vector(32, 0));
             return rar5_archive()
                 .file("a.txt", "abc", with<rar5_file_options>([&](auto& o) { o.extra = rar5_record(rar5::record_encryption, record.bytes); }))
                 .bytes();
         }, sentence::envelope, {}, rule("rar5.file_encrypted", 1)},
        {"rar5_encryption_header", [] {
             rar5_archive a;
             byte_writer fields;
             fields.raw(vint_bytes(0)).raw(vint_bytes(0)).u8(15).raw(byte_vector(16, 0));
             a.main = with<rar5_header>([&](auto& h) { h.type = rar5::encryption_header; h.fields = fields.bytes; });
             return a.file("a.txt", "abc").bytes();
         }, sentence::envelope, {}, rule("rar5.encrypted_headers")},

        // Volumes and split entries.
        {"seven_first_volume", [] { return fixture("adversarial/volume.7z.001"); }, sentence::envelope, {},
         rule("seven_start.next_offset")},
        {"rar4_volume", [] { return with<rar4_archive>([](auto& a) { a.main = rar4_main_head(rar4::main_volume); }).file("a", "x").bytes(); },
         sentence::envelope, {}, rule("rar4.main_flags")},
        {"rar4_split_after", [] {
             return rar4_archive().file("a.txt", "abc", with<rar4_file_options>([&](auto& o) { o.flags = rar4::file_split_after; })).bytes();
         }, sentence::envelope, {}, rule("rar4.file_flags", 1)},
        {"rar4_split_before", [] {
             return rar4_archive().file("a.txt", "abc", with<rar4_file_options>([&](auto& o) { o.flags = rar4::file_split_before; })).bytes();
         }, sentence::envelope, {}, rule("rar4.file_flags", 1)},
        {"rar5_volume", [] {
             return with<rar5_archive>([](auto& a) { a.main = rar5_main_header(rar5::archive_volume); }).file("a", "x").bytes();
         }, sentence::envelope, {}, rule("rar5.archive_flags")},
        {"rar5_split_after", [] {
             return rar5_archive().file("a.txt", "abc", with<rar5_file_options>([&](auto& o) { o.header_flags = rar5::header_split_after; })).bytes();
         }, sentence::envelope, {}, rule("rar5.split", 1)},
        {"rar5_split_before", [] {
             return rar5_archive().file("a.txt", "abc", with<rar5_file_options>([&](auto& o) { o.header_flags = rar5::header_split_before; })).bytes();
         }, sentence::envelope, {}, rule("rar5.split", 1)},

        // Trailing data and executable stubs.
        {"seven_trailing_byte", [] {
             byte_vector a = seven_entries({"a.txt"});
             a.push_back(0);
             return a;
         }, sentence::envelope, {}, rule("seven_start.trailing")},
        {"rar5_trailing_bytes", [] {
             rar5_archive a = rar5_archive().file("a.txt", "abc");
             a.trailing = {'t', 'a', 'i', 'l'};
             return a.bytes();
         }, sentence::envelope, {}, rule("rar5.end_not_last")},
        {"rar4_trailing_bytes", [] {
             rar4_archive a = rar4_archive().file("a.txt", "abc");
             a.trailing = {'t', 'a', 'i', 'l'};
             return a.bytes();
         }, sentence::envelope, {}, rule("rar4.end_not_last")},
        {"seven_behind_stub", [] { return with_prefix(executable_stub(), seven_entries({"a.txt"})); },
         sentence::envelope, {}, rule("envelope.signature")},
        {"rar5_behind_stub", [] { return with_prefix(executable_stub(), rar5_files({{"a.txt", "abc"}})); },
         sentence::envelope, {}, rule("envelope.signature")},
        {"rar4_behind_stub", [] { return with_prefix(executable_stub(), rar4_archive().file("a.txt", "abc").bytes()); },
         sentence::envelope, {}, rule("envelope.signature")},

        // Decompression bombs and a coder that asks for too much memory.
        {"seven_zero_bomb", [] { return fixture("adversarial/zero_bomb.7z"); }, sentence::size_limit, {},
         rule("extract.size", 1)},
        {"seven_ratio_bomb", [] { return fixture("adversarial/ratio_bomb.7z"); }, sentence::ratio_limit, {},
         rule("extract.ratio", 1)},
        // Through the real binary the snapshot's own size counts: the ratio
        // rule refuses the first file, long before the total limit is reached
        // (extract_test reaches that limit with a larger snapshot size).
        {"seven_total_over_limit", [] { return fixture("extract/total_over_limit.7z"); }, sentence::ratio_limit, {},
         rule("extract.ratio", 1)},
        // No rule of ours refuses it: under the helper's address-space limit the
        // decoder's allocation fails, and the data read reports that as it
        // would any unreadable data.
        {"seven_huge_dictionary", [] { return fixture("adversarial/huge_dictionary.7z"); }, sentence::content,
         {{"small.txt", "f 0600 "}},
         no_rule("the address-space limit: the LZMA decoder cannot allocate its dictionary",
                 "entry 1 `small.txt` has data that could not be read (corrupt, truncated or encrypted) or written "
                 "(extract.data)")},

        // One entry past the item bounds.
        {"rar5_10001_entries", [] {
             rar5_archive a;
             for (std::size_t i = 0; i <= max_keys; ++i)
                 a.file("f" + std::to_string(i), "");
             return a.bytes();
         }, sentence::envelope, {}, rule("rar5.file_count", 10'001)},
        {"rar4_10001_entries", [] {
             rar4_archive a;
             for (std::size_t i = 0; i <= max_keys; ++i)
                 a.file("f" + std::to_string(i), "");
             return a.bytes();
         }, sentence::envelope, {}, rule("rar4.file_count", 10'001)},
        {"seven_10001_entries", [] {
             std::vector<std::string> names;
             for (std::size_t i = 0; i <= max_keys; ++i)
                 names.push_back("f" + std::to_string(i));
             return seven_archive::whole(with<seven_archive::layout>([&](auto& l) { l.next_header = seven::names_header(names); }));
         }, sentence::names, {}, rule("seven_header.files_count")},

        // One view of the 7-Zip header: where libarchive would read other
        // bytes than the audit, the audit refuses.
        {"seven_hidden_files_info_plain", [] {
             return seven_archive::whole(with<seven_archive::layout>([](auto& l) {
                 l.next_header = hidden_files_info_crc_header("audited.txt", "hidden-never-audited.sh");
             }));
         }, sentence::names, {}, rule("seven_header.files_id")},
        // Copy-encoded, without a folder CRC, libarchive has no checksum to
        // notice that it stopped early: before the rule it extracted the
        // hidden name.
        {"seven_hidden_files_info_copy", [] {
             return seven_archive::whole(with<seven_archive::copy_archive>([](auto& a) {
                 a.stored = hidden_files_info_header("audited.txt", "hidden-never-audited.sh");
                 a.fill_crc = false;
             }));
         }, sentence::names, {}, rule("seven_header.files_id")},
        // The hidden FilesInfo declaring 58,720,526 files, past the audit's
        // item bound: libarchive asked calloc for 5,167,406,288 bytes. The
        // audit refuses the archive property that hides it before any count.
        {"seven_hidden_files_info_huge_count", [] {
             return seven_archive::whole(with<seven_archive::copy_archive>([](auto& a) {
                 a.stored = hidden_files_info_header("audited.txt", "hidden-never-audited.sh", 58'720'526);
                 a.fill_crc = false;
             }));
         }, sentence::names, {}, rule("seven_header.files_id")},
        // A time list one value short: libarchive reads the value from the
        // next property, here the names.
        {"seven_time_list_short", [] {
             return seven_properties(1, {seven_raw(seven::id_empty_stream, {0x80}), seven_raw(seven::id_empty_file, {0x80}),
                                         seven_raw(0x12, {0x01, 0x00, 1, 2, 3, 4})},
                                     {"a.txt"});
         }, sentence::names, {}, rule("seven_header.times_size")},
        {"seven_time_list_exact", [] {
             return seven_properties(1, {seven_raw(seven::id_empty_stream, {0x80}), seven_raw(seven::id_empty_file, {0x80}),
                                         seven_raw(0x12, {0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 1})},
                                     {"a.txt"});
         }, "", {{"a.txt", "f 0600 "}}},
        {"seven_anti_items", [] { return fixture("anti_items.7z"); }, sentence::names, {}, rule("seven_header.anti")},
        {"seven_empty_file_with_directory_mode", [] { return seven_entries({"a"}, {040755}); }, sentence::names, {},
         rule("seven_header.kind", 1)},
        {"seven_directory_with_file_mode", [] { return seven_entries({"d/"}, {0100644}); }, sentence::names, {},
         rule("seven_header.kind", 1)},
        {"seven_directory_with_directory_mode", [] { return seven_entries({"d/", "a"}, {040755, 0100644}); }, "",
         {{"d", "d 0700"}, {"a", "f 0600 "}}},
        {"seven_partial_attributes", [] {
             return seven_properties(1, {seven_raw(seven::id_empty_stream, {0x80}), seven_raw(seven::id_empty_file, {0x80}),
                                         seven_raw(seven::id_attributes, {0x00, 0x80, 0x00, 0x20, 0x80, 0xED, 0x41})},
                                     {"a"});
         }, sentence::names, {}, rule("seven_header.attributes")},

        // One view of RAR5 extra records: libarchive parses a record's
        // content and goes on where it ends, whatever the record's Size says.
        // Here a time record's Size hides a version record, which libarchive
        // reads and applies (the name would become a.txt;7).
        {"rar5_record_hides_a_record", [] {
             const byte_vector hidden = rar5_record(4, {0x00, 0x07});
             byte_vector time{0x03, 1, 2, 3, 4};
             time.insert(time.end(), hidden.begin(), hidden.end());
             return rar5_archive().file("a.txt", "abc", with<rar5_file_options>([&](auto& o) { o.extra = rar5_record(3, time); })).bytes();
         }, sentence::envelope, {}, rule("rar5.time", 1)},
        // libarchive reads no Data size in a main archive header, takes it
        // for the Archive flags and reads the next header one byte early:
        // before the rule it listed no entry at all, and no error.
        {"rar5_main_with_data_size", [] {
             rar5_archive a;
             a.main->data_size = 0;
             return a.file("a.txt", "abc").bytes();
         }, sentence::envelope, {}, rule("rar5.main_data")},
        {"rar5_exact_records", [] {
             byte_vector extra = rar5_record(3, {0x03, 1, 2, 3, 4});
             const byte_vector owner = rar5_record(6, {0x03, 0x01, 'u', 0x01, 'g'});
             extra.insert(extra.end(), owner.begin(), owner.end());
             return rar5_archive().file("a.txt", "abc", with<rar5_file_options>([&](auto& o) { o.extra = extra; })).bytes();
         }, "", {{"a.txt", "f 0600 abc"}}},

        // Passing twins of the shapes above.
        {"rar5_tree", [] { return rar5_files({{"docs/", ""}, {"docs/a.txt", "abc"}, {"b.txt", "hello"}}); }, "",
         {{"docs", "d 0700"}, {"docs/a.txt", "f 0600 abc"}, {"b.txt", "f 0600 hello"}}},
        {"rar4_tree", [] { return rar4_archive().dir("docs").file("docs/a.txt", "abc").bytes(); }, "",
         {{"docs", "d 0700"}, {"docs/a.txt", "f 0600 abc"}}},
        {"seven_tree", [] { return seven_entries({"docs/", "docs/a.txt"}); }, "",
         {{"docs", "d 0700"}, {"docs/a.txt", "f 0600 "}}},
    };
}

} // namespace

const std::vector<adversarial_case>& adversarial_cases()
{
    static const std::vector<adversarial_case> cases = build();
    return cases;
}
