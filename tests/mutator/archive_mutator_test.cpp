// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The fuzzers' custom mutator: its structural changes of RAR4, RAR5 and
// 7-Zip archives, followed by its repair, must leave every checksum the
// walks check true, so that a mutated archive is judged by the rules behind
// its checksums and replays against the helper as it is; and the repair of
// data checksums (stored RAR data, the digests of 7-Zip Copy folders and of
// a Copy-coded header) must make a changed archive one the helper extracts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "archive_mutator.h"
#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "builders/seven_archive.h"
#include "common/unique_fd.h"
#include "envelope/envelope.h"
#include "sevenzip/sevenzip.h"
#include "sound_checksums.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

unique_fd memory_file(const byte_vector& bytes)
{
    unique_fd fd(memfd_create("archive", MFD_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
    return fd;
}

bool is_checksum_rule(fault_rule rule)
{
    return rule == fault_rule::rar4_header_crc || rule == fault_rule::rar5_header_crc
        || rule == fault_rule::seven_start_crc || rule == fault_rule::seven_start_next_crc
        || rule == fault_rule::seven_next_crc;
}

// What the helper's first two phases make of an archive: the envelope walk,
// then for 7-Zip the header audit.
fault judged(const byte_vector& archive)
{
    const unique_fd fd = memory_file(archive);
    const fault envelope = check_envelope(fd.get(), archive.size());
    if (!envelope || archive.size() < 2 || archive[0] != '7')
        return envelope;
    std::uint64_t files = 0;
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
    return seven_metadata(fd.get(), files);
}

rar5_file_options mtime()
{
    rar5_file_options options;
    options.mtime = true;
    return options;
}

rar4_file_options large()
{
    rar4_file_options options;
    options.large = true;
    return options;
}

// Empty files named in a plain header that a Copy-coded encoded header holds.
seven_archive::copy_archive copy_coded(const std::vector<std::string>& names)
{
    seven_archive::copy_archive a;
    a.stored = seven_archive::empty_files_header(names);
    return a;
}

struct source {
    std::string name;
    byte_vector bytes;
    friend void PrintTo(const source& s, std::ostream* out) { *out << s.name; }
};

std::vector<source> sources()
{
    std::vector<source> all;
    const fs::path root = VELMORA_SOURCE_DIR;
    for (const fs::path& dir : {root / "tests/fixtures", root / "tests/fixtures/rar", root / "fuzz/seeds",
                               root / "fuzz/seeds/libarchive"})
        for (const auto& entry : fs::directory_iterator(dir)) {
            const fs::path& path = entry.path();
            if (entry.is_regular_file() && (path.extension() == ".7z" || path.extension() == ".rar")
                && entry.file_size() < 64 * 1024)
                all.push_back({dir.filename().string() + "_" + path.stem().string(), read_file(path)});
        }
    all.push_back({"builder_rar4", rar4_archive().dir("d").file("d/a.txt", "abc").file("b.txt", "hello").bytes()});
    all.push_back({"builder_rar5", rar5_archive().dir("d").file("d/a.txt", "abc").file("b", "x", mtime()).bytes()});
    all.push_back({"builder_seven_copy_header",
                   seven_archive::whole(copy_coded({"a", "b/c"}))});
    std::sort(all.begin(), all.end(), [](const source& a, const source& b) { return a.name < b.name; });
    for (source& s : all)
        std::replace_if(s.name.begin(), s.name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
    return all;
}

// False for a 7-Zip archive whose header is encoded by a coder other than
// Copy: the mutator changes only that header's StreamsInfo, whose changes
// the decoding of the header then refuses.
bool header_in_reach(const byte_vector& a)
{
    namespace sz = archive_mutator::seven;
    std::size_t at = 0, size = 0;
    sz::encoded e;
    return a.size() < 2 || a[0] != '7' || (sz::next_header(a, at, size) && size > 0 && a[at] == 0x01)
        || sz::encoded_copy(a, at, size, e);
}

class Mutated : public ::testing::TestWithParam<source> {};

constexpr unsigned mutations = 300;

// Every mutation, once repaired, passes every checksum the walks check; the
// same mutations left unrepaired fail one (so the checks are live here); and
// where the header is in the mutator's reach, some mutations change the
// archive yet keep it through both walks (so that they are not all refused
// before the checksums matter).
TEST_P(Mutated, RepairedChecksumsHold)
{
    const byte_vector& original = GetParam().bytes;
    const bool sound = static_cast<bool>(judged(original));
    const bool reached = header_in_reach(original);
    unsigned changed = 0, unrepaired_caught = 0, still_sound = 0;
    for (unsigned seed = 0; seed < mutations; ++seed) {
        byte_vector archive = original;
        if (!archive_mutator::mutate(archive, seed) || archive == original)
            continue;
        ++changed;
        if (is_checksum_rule(judged(archive).rule))
            ++unrepaired_caught;
        sound_checksums::repair(archive);
        const fault f = judged(archive);
        EXPECT_FALSE(is_checksum_rule(f.rule)) << "seed " << seed << ": " << rule_name(f.rule);
        still_sound += f ? 1 : 0;
    }
    EXPECT_GT(changed, 0u);
    if (sound) {
        EXPECT_GT(unrepaired_caught, 0u);
        if (reached) {
            EXPECT_GT(still_sound, 0u);
        }
    }
}

// Mutations of mutations, as a corpus grows them: each repaired archive
// still passes every checksum the walks check, however far it has moved
// from a sound archive.
TEST_P(Mutated, ChainsKeepTheirChecksums)
{
    for (unsigned chain = 0; chain < 8; ++chain) {
        byte_vector archive = GetParam().bytes;
        for (unsigned step = 0; step < 40; ++step) {
            const unsigned seed = chain * 1000 + step;
            if (!archive_mutator::mutate(archive, seed))
                break;
            sound_checksums::repair(archive);
            const fault f = judged(archive);
            ASSERT_FALSE(is_checksum_rule(f.rule)) << "chain " << chain << " step " << step << ": " << rule_name(f.rule);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Archives, Mutated, ::testing::ValuesIn(sources()),
                         [](const ::testing::TestParamInfo<source>& row) { return row.param.name; });

// A change the repair must follow, the file it renames or rewrites, and what
// that file then holds.
struct data_case {
    std::string name;
    byte_vector archive;
    std::string find;    // bytes in the archive to change
    std::string replace; // as long as find
    std::string path;    // the extracted file that shows the change
    std::string holds;   // its contents then
    friend void PrintTo(const data_case& c, std::ostream* out) { *out << c.name; }
};

std::string utf16(const std::string& ascii)
{
    std::string out;
    for (char c : ascii)
        out += {c, '\0'};
    return out;
}

std::vector<data_case> data_cases()
{
    const fs::path seeds = fs::path(VELMORA_SOURCE_DIR) / "fuzz/seeds";
    return {
        {"rar4_stored_data", rar4_archive().file("a.txt", "0123456789").file("b.txt", "keep").bytes(), "0123456789",
         "01234X6789", "a.txt", "01234X6789"},
        {"rar4_large_stored_data", rar4_archive().file("a.txt", "0123456789", large()).bytes(), "0123456789",
         "012345678Y", "a.txt", "012345678Y"},
        {"rar5_stored_data", rar5_archive().dir("d").file("d/a.txt", "0123456789").bytes(), "0123456789",
         "Z123456789", "d/a.txt", "Z123456789"},
        {"rar5_name", rar5_archive().file("name.txt", "data").bytes(), "name", "nome", "nome.txt", "data"},
        {"rar4_name", rar4_archive().file("name.txt", "data").bytes(), "name", "nome", "nome.txt", "data"},
        // A solid Copy folder: the substream digests of the file changed
        // and of the ones beside it.
        {"seven_copy_substream", read_file(seeds / "copy.7z"), "abcabcabcabc", "abcabcXbcabc", "docs/a.txt",
         "abcabcXbcabc\n"},
        {"seven_copy_name", read_file(seeds / "copy.7z"), utf16("a.txt"), utf16("q.txt"), "docs/q.txt",
         "abcabcabcabc\n"},
        // The plain header inside a Copy-coded encoded header: its folder's
        // digest and the next header CRC around it.
        {"seven_copy_coded_header",
         seven_archive::whole(copy_coded({"abc"})),
         utf16("abc"), utf16("xyz"), "xyz", ""},
    };
}

class Repaired : public ::testing::TestWithParam<data_case> {};

// The changed archive is refused as it is and extracted, changed, once
// repaired.
TEST_P(Repaired, HelperExtractsTheChange)
{
    const data_case& c = GetParam();
    const std::string archive(c.archive.begin(), c.archive.end());
    const std::size_t at = archive.find(c.find);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(c.find.size(), c.replace.size());
    byte_vector changed = c.archive;
    std::copy(c.replace.begin(), c.replace.end(), changed.begin() + static_cast<std::ptrdiff_t>(at));

    scratch_dir scratch;
    write_file(scratch / "broken", changed);
    const helper_run broken = run_extract(scratch / "broken", make_staging(scratch, "broken_staging"));
    EXPECT_EQ(broken.status, 2) << "the change alone breaks a checksum";

    sound_checksums::repair(changed);
    write_file(scratch / "repaired", changed);
    const std::string staging = make_staging(scratch, "staging");
    const helper_run repaired = run_extract(scratch / "repaired", staging);
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    const auto tree = tree_of(staging);
    const auto file = tree.find(c.path);
    ASSERT_NE(file, tree.end()) << c.path;
    EXPECT_NE(file->second.find(c.holds), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Changes, Repaired, ::testing::ValuesIn(data_cases()),
                         [](const ::testing::TestParamInfo<data_case>& row) { return row.param.name; });

} // namespace
