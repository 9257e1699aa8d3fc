// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora of the fuzz targets:
//
//     fuzz_seeds <tests/fixtures> <corpus root> [<more archives> ...]
//
// creates <corpus root>/<target>/ for every target and fills it with the
// committed fixtures that suit it (7-Zip and RAR archives, and the headers
// of tests/fixtures/headers), the encoded headers cut out of the 7-Zip
// archives, and small archives made by the test builders, RAR4 and RAR5
// among them. Further directories (fuzz/seeds) add their archives as the
// fixtures' are added. Archives that expand past a few megabytes are left out of the
// extraction corpus so that a short run stays short.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "builders/seven_archive.h"
#include "builders/seven_header.h"
#include "common/seven_format.h"

namespace fs = std::filesystem;

namespace {

byte_vector load(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void save(const fs::path& dir, const std::string& name, const byte_vector& bytes)
{
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

byte_vector text(const std::string& s) { return {s.begin(), s.end()}; }

std::uint64_t u64le(const byte_vector& v, std::size_t at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;)
        value = (value << 8) | v[at + i];
    return value;
}

// The next header of a 7-Zip archive, or nothing when it does not fit.
byte_vector next_header(const byte_vector& archive)
{
    constexpr std::size_t start = seven_signature_header_bytes;
    if (archive.size() < start)
        return {};
    const std::uint64_t offset = u64le(archive, seven_at_next_header_offset);
    const std::uint64_t size = u64le(archive, seven_at_next_header_size);
    if (offset > archive.size() - start || size > archive.size() - start - offset)
        return {};
    const auto begin = archive.begin() + static_cast<std::ptrdiff_t>(start + offset);
    return {begin, begin + static_cast<std::ptrdiff_t>(size)};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz_seeds <fixture dir> <corpus root> [<archive dir> ...]\n");
        return 64;
    }
    const fs::path root = argv[2];
    std::vector<fs::path> sources = {argv[1]};
    for (int i = 3; i < argc; ++i)
        sources.emplace_back(argv[i]);
    const std::vector<std::string> big = {"file_at_limit.7z", "file_over_limit.7z", "total_at_limit.7z",
                                          "total_over_limit.7z", "zero_bomb.7z", "ratio_bomb.7z",
                                          "huge_dictionary.7z"};

    // The builders' archives: sound ones and a few that break one rule each.
    std::vector<std::pair<std::string, byte_vector>> archives;
    archives.emplace_back("rar4_tree", rar4_archive().dir("docs").file("docs/a.txt", "abc").file("b.txt", "hello").bytes());
    archives.emplace_back("rar4_large", rar4_archive().file("big.txt", "0123456789", {.large = true}).bytes());
    archives.emplace_back("rar5_tree", rar5_archive().dir("docs").file("docs/a.txt", "abc").file("b.txt", "hello").bytes());
    archives.emplace_back("rar5_mtime", rar5_archive().file("t.txt", "time", {.mtime = true}).bytes());
    archives.emplace_back("rar4_volume", rar4_archive{.main = rar4_main_head(rar4::main_volume)}.file("a", "x").bytes());
    // Extra areas, so that mutations reach the record rules once the header
    // CRCs no longer stop them (preset fuzz-nocrc).
    rar5_header main_locator = rar5_main_header();
    main_locator.extra = rar5_record(rar5::record_locator, {0x03, 0x00, 0x00});
    archives.emplace_back("rar5_locator", rar5_archive{.main = main_locator}.file("a.txt", "abc").bytes());
    archives.emplace_back("rar4_unicode", rar4_archive().file("caf\xc3\xa9.txt", "unicode").dir("d").bytes());
    {
        // One of each record libarchive parses, each exactly its content.
        byte_vector extra = rar5_record(rar5::record_time, {0x03, 1, 2, 3, 4});
        for (const byte_vector& r : {rar5_record(rar5::record_version, {0x00, 0x02}),
                                     rar5_record(rar5::record_owner, {0x0F, 0x01, 'u', 0x01, 'g', 0x05, 0x06}),
                                     rar5_record(rar5::record_hash, byte_vector(33, 0))})
            extra.insert(extra.end(), r.begin(), r.end());
        archives.emplace_back("rar5_records", rar5_archive().file("r.txt", "rec", {.extra = extra}).bytes());
    }
    archives.emplace_back("seven_empty_files", seven_archive::whole(seven_archive::layout{
        .next_header = seven_archive::empty_files_header({"a.txt", "d/b.txt"})}));
    archives.emplace_back("seven_copy_header", seven_archive::whole(seven_archive::copy_archive{
        .stored = seven_archive::empty_files_header({"x.txt"})}));
    for (const auto& [name, bytes] : archives) {
        save(root / "fuzz_envelope", name, bytes);
        save(root / "fuzz_extract", name, bytes);
        save(root / "fuzz_readers", name, bytes);
        if (name.starts_with("rar"))
            save(root / "fuzz_differential", name, bytes);
        if (name.starts_with("seven")) {
            save(root / "fuzz_seven_metadata", name, bytes);
            save(root / "fuzz_differential", name, bytes);
        }
    }

    // Committed 7-Zip and RAR archives, and the headers inside them.
    for (const fs::path& source : sources) {
        for (const auto& entry : fs::recursive_directory_iterator(source)) {
            const fs::path& path = entry.path();
            const fs::path kind = path.extension();
            if (!entry.is_regular_file() || (kind != ".hdr" && kind != ".7z" && kind != ".rar"))
                continue;
            const std::string name = path.filename().string();
            const byte_vector bytes = load(path);
            if (kind == ".rar") {
                const std::string seed = path.parent_path().filename().string() + "_" + name;
                for (const char* target : {"fuzz_envelope", "fuzz_extract", "fuzz_readers", "fuzz_differential"})
                    save(root / target, seed, bytes);
                continue;
            }
            if (path.extension() == ".hdr") {
                save(root / "fuzz_smetadata", name, bytes);
                continue;
            }
            const std::string seed = path.parent_path().filename().string() + "_" + name;
            save(root / "fuzz_envelope", seed, bytes);
            save(root / "fuzz_seven_metadata", seed, bytes);
            if (std::find(big.begin(), big.end(), name) == big.end()) {
                save(root / "fuzz_extract", seed, bytes);
                save(root / "fuzz_readers", seed, bytes);
                save(root / "fuzz_differential", seed, bytes);
            }
            const byte_vector header = next_header(bytes);
            if (header.size() > 1 && header[0] == seven::id_encoded_header)
                save(root / "fuzz_sstreams", seed, byte_vector(header.begin() + 1, header.end()));
            else if (!header.empty())
                save(root / "fuzz_smetadata", seed, header);
        }
    }

    // StreamsInfo and plain headers from the header builders.
    const byte_vector copy = seven::write(seven::copy_streams(16, true, 0, 0x12345678));
    save(root / "fuzz_sstreams", "copy_with_substreams", copy);
    save(root / "fuzz_sstreams", "copy_plain", seven::write(seven::copy_streams(5)));
    save(root / "fuzz_smetadata", "names", seven::names_header({"a", "dir/b", "caf\xc3\xa9"}));

    // Entry name sequences, one name per line, directories ending in '/'.
    save(root / "fuzz_path_registry", "tree", text("docs/\ndocs/a.txt\nb.txt\nempty/\n"));
    save(root / "fuzz_path_registry", "case", text("Readme.txt\nREADME.TXT\n"));
    save(root / "fuzz_path_registry", "width", text("\xef\xbd\x81.txt\na.txt\n"));
    save(root / "fuzz_path_registry", "nfd", text("caf\xc3\xa9\ncafe\xcc\x81\n"));
    save(root / "fuzz_path_registry", "conflict", text("a\na/b\nc/d\nc\n"));
    save(root / "fuzz_path_registry", "traversal", text("../x\n/abs\na/./b\na//b\nC:x\na\\b\n"));

    // A format byte (bit 0: RAR4, bit 1: RAR5 version records), then names,
    // some of them not UTF-8.
    save(root / "fuzz_names", "rar5_tree", text(std::string(1, '\0') + "docs/\ndocs/a.txt\nb.txt"));
    save(root / "fuzz_names", "rar5_not_utf8", text(std::string(1, '\0') + "a.txt\n\xff\xfe.txt\nd/\nd/\x80"));
    save(root / "fuzz_names", "rar5_versions", text(std::string(1, '\2') + "v.txt\n\xe2\x82"));
    save(root / "fuzz_names", "rar4_tree", text(std::string(1, '\1') + "docs/\ndocs/a.txt\ncaf\xc3\xa9"));
    save(root / "fuzz_names", "rar4_not_utf8", text(std::string(1, '\1') + "a.txt\n\xc0\xaf\n\xff"));
    return 0;
}
