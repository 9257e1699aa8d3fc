// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// For every archive the helper accepts, the staged tree (names, types and
// bytes) equals what bsdtar extracts from the same archive: the committed
// fixtures and the passing cases of the adversarial corpus.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <zlib.h>

#include "adversarial/adversarial_cases.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sanitizer.h"

namespace fs = std::filesystem;

namespace {

// path -> "d" or "f <size> <crc32>"; files are hashed in chunks, since some
// fixtures expand to hundreds of megabytes. Anything else is "?".
std::map<std::string, std::string> content_tree(const std::string& root)
{
    std::map<std::string, std::string> nodes;
    static char buffer[65536];
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) {
            nodes.emplace(relative, "?");
        } else if (entry.is_directory()) {
            nodes.emplace(relative, "d");
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            uLong crc = crc32(0L, Z_NULL, 0);
            std::uint64_t size = 0;
            while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
                crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(in.gcount()));
                size += static_cast<std::uint64_t>(in.gcount());
            }
            nodes.emplace(relative, "f " + std::to_string(size) + " " + std::to_string(crc));
        } else {
            nodes.emplace(relative, "?");
        }
    }
    return nodes;
}

// Extracts archive into a new directory with bsdtar; true on success.
bool bsdtar_extract(const std::string& archive, const std::string& into)
{
    if (mkdir(into.c_str(), 0700) != 0)
        return false;
    const std::string command = "bsdtar -x -f '" + archive + "' -C '" + into + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Runs the helper on archive; when it accepts, compares with bsdtar and
// returns true.
bool compare_if_accepted(const std::string& label, const std::string& archive)
{
    SCOPED_TRACE(label);
    scratch_dir scratch;
    const std::string staging = make_staging(scratch);
    const helper_run run = run_extract(archive, staging);
    if (run.status != 0)
        return false;
    const std::string reference = scratch / "bsdtar";
    EXPECT_TRUE(bsdtar_extract(archive, reference)) << "bsdtar refused what the helper accepted";
    EXPECT_EQ(content_tree(staging), content_tree(reference));
    return true;
}

TEST(Differential, AcceptedArchivesMatchBsdtar)
{
    ASSERT_EQ(std::system("bsdtar --version >/dev/null 2>&1"), 0) << "bsdtar (libarchive-tools) is not installed";
    std::set<std::string> compared;
    for (const auto& entry : fs::recursive_directory_iterator(fixture_path(""))) {
        const std::string name = entry.path().lexically_relative(fixture_path("")).string();
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".7z" && extension != ".001"))
            continue;
        if (compare_if_accepted(name, entry.path().string()))
            compared.insert(name);
    }
    for (const adversarial_case& c : adversarial_cases()) {
        if (!c.sentence.empty())
            continue;
        scratch_dir scratch;
        write_file(scratch / "archive", c.archive());
        if (compare_if_accepted(c.name, scratch / "archive"))
            compared.insert(c.name);
    }
    RecordProperty("archives_compared", static_cast<int>(compared.size()));
    std::printf("[ differential ] %zu accepted archives compared with bsdtar\n", compared.size());

    // The comparison must really have covered the archives known to extract.
    for (const char* name : {"lzma_tree.7z", "lzma2_solid.7z", "lzma2_nonsolid.7z", "plain_header.7z",
                                    "bcj_lzma.7z", "bcj2_lzma.7z", "ppmd.7z", "bzip2.7z", "deflate.7z",
                                    "unicode_names.7z", "extract/nested.7z",
                                    "adversarial/hardlink_copies.7z", "rar5_tree",
                                    "rar4_tree", "seven_tree", "rar5_64_components", "rar4_4096_byte_path",
                                    "seven_4096_byte_path"})
        EXPECT_EQ(compared.count(name), 1u) << name << " was not compared";
}

// What a run gives: its status, its output and error, and the staged tree.
struct run_outcome_seen {
    int status = 0;
    std::string out;
    std::string err;
    std::map<std::string, std::string> tree;
    bool operator==(const run_outcome_seen&) const = default;
    friend void PrintTo(const run_outcome_seen& seen, std::ostream* stream)
    {
        *stream << "status " << seen.status << ", out " << seen.out << ", err " << seen.err << ", " << seen.tree.size()
             << " nodes";
    }
};

// The helper on archive with the number of readers fixed (see
// readers_variable); the summary's or sentence's line and the staged tree.
run_outcome_seen run_with_readers(const std::string& archive, const char* readers)
{
    scratch_dir scratch;
    const std::string staging = make_staging(scratch);
    setenv("VELMORA_HELPER_READERS", readers, 1);
    const helper_run run = run_extract(archive, staging);
    unsetenv("VELMORA_HELPER_READERS");
    return {run.status, run.out, run.err, content_tree(staging)};
}

// Reader threads change nothing a run gives, accepted or refused: every
// fixture, every case of the corpus and fuzz_readers' regression inputs,
// with one reader and with threads
// (as many as the archive has units, up to 3 and 8, whatever its size).
TEST(Readers, ThreadsGiveWhatOneReaderGives)
{
#ifdef VELMORA_ASAN
    // As in the corpus's own test: the helper's address-space limit, not the
    // sanitizer, refuses the huge dictionaries.
    setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
#endif
    std::vector<std::pair<std::string, std::string>> inputs; // label, path
    for (const auto& entry : fs::recursive_directory_iterator(fixture_path(""))) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".7z" || extension == ".001" || extension == ".rar"))
            inputs.emplace_back(entry.path().lexically_relative(fixture_path("")).string(), entry.path().string());
    }
    // And what fuzz_readers found the two modes to disagree on once.
    const fs::path found = fs::path(fixture_path("")) / ".." / ".." / "fuzz" / "regressions" / "fuzz_readers";
    for (const auto& entry : fs::directory_iterator(found))
        inputs.emplace_back("fuzz_readers/" + entry.path().filename().string(), entry.path().string());
    scratch_dir corpus;
    for (const adversarial_case& c : adversarial_cases()) {
        write_file(corpus / c.name, c.archive());
        inputs.emplace_back(c.name, corpus / c.name);
    }
    std::size_t accepted = 0;
    for (const auto& [label, path] : inputs) {
        SCOPED_TRACE(label);
        const run_outcome_seen one = run_with_readers(path, "1");
        EXPECT_EQ(run_with_readers(path, "3"), one);
        EXPECT_EQ(run_with_readers(path, "8"), one);
        accepted += one.status == 0 ? 1 : 0;
    }
    // Both kinds of outcome were compared, the threaded fixture among them.
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, inputs.size());
}

} // namespace
