// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// How many reader threads a run starts: only for an archive whose units of
// data are independent (a non-solid 7-Zip archive of several folders), as
// the header audit records them, and only for a snapshot large enough unless
// a test fixes the number. The outcomes of both modes are compared on every
// input in tests/adversarial (differential_test.cpp).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "common/decode_units.h"
#include "common/platform.h"
#include "common/unique_fd.h"
#include "envelope/envelope.h"
#include "extract/readers.h"
#include "sevenzip/sevenzip.h"
#include "support/child.h"
#include "support/files.h"
#include "support/process.h"

namespace {

// The fixture's size, after its envelope walk and audit recorded its units.
std::uint64_t audited(const std::string& name)
{
    const std::string path = fixture_path(name);
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status{};
    EXPECT_TRUE(fd.valid() && fstat(fd.get(), &status) == 0);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    EXPECT_TRUE(check_envelope(fd.get(), size));
    std::uint64_t declared = 0;
    if (name.ends_with(".7z")) {
        EXPECT_TRUE(seven_metadata(fd.get(), declared));
    }
    return size;
}

TEST(ReaderThreads, OnlyForIndependentUnitsAndLargeSnapshots)
{
    struct row {
        const char* fixture;
        std::size_t processors;
        std::size_t forced;
        std::size_t threads;
    };
    // lzma2_nonsolid.7z: three files in three folders; lzma2_solid.7z: one
    // folder; the RAR fixtures: no units recorded (one reader).
    const row rows[] = {
        {"lzma2_nonsolid.7z", 8, 0, 0}, // a few hundred bytes: one reader
        {"lzma2_nonsolid.7z", 8, 1, 0}, // one reader asked for
        {"lzma2_nonsolid.7z", 1, 2, 2},
        {"lzma2_nonsolid.7z", 1, 8, 3}, // one thread per unit at most
        {"lzma2_solid.7z", 8, 8, 0},
        {"bcj2_lzma.7z", 8, 8, 0},
        {"rar/rar5_compressed.rar", 8, 8, 0},
        {"rar/rar4_compressed.rar", 8, 8, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.fixture) + " forced " + std::to_string(r.forced));
        const std::uint64_t size = audited(r.fixture);
        EXPECT_EQ(extraction::reader_threads_for(size, r.processors, r.forced), r.threads);
    }
}

TEST(ReaderThreads, FollowTheProcessorsUpToTheCapOnALargeSnapshot)
{
    const std::uint64_t size = audited("lzma2_nonsolid.7z");
    ASSERT_EQ(independent_units.unit_count, 3u);
    // The same units in a snapshot as large as the bound: the processors decide.
    const std::uint64_t large = extraction::threaded_smallest_snapshot;
    EXPECT_EQ(extraction::reader_threads_for(large - 1, 8, 0), 0u);
    EXPECT_EQ(extraction::reader_threads_for(large, 1, 0), 0u);
    EXPECT_EQ(extraction::reader_threads_for(large, 2, 0), 2u);
    EXPECT_EQ(extraction::reader_threads_for(large, 64, 0), 3u);
    independent_units.unit_count = 100;
    EXPECT_EQ(extraction::reader_threads_for(large, 64, 0), extraction::max_reader_threads);
    // Under an address-space limit: as many threads as it holds beside what
    // is kept free, none when a decoder's declared memory takes it all.
    const int limited = in_child([&] {
        std::uint64_t used = 0;
        if (!current_virtual_size(used))
            return 10;
        const std::uint64_t each = std::uint64_t{16} << 20; // an LZMA2 dictionary of 16 MiB
        independent_units.decoder_bytes = each;
        const std::uint64_t thread = each + std::uint64_t{extraction::ring_slots} * transfer_bytes
            + extraction::reader_stack_bytes + extraction::reader_overhead_bytes;
        const std::uint64_t kept = each + extraction::reader_overhead_bytes + extraction::kept_free_bytes;
        // Room for three threads and a half, less what the mapping's alignment may take.
        const rlimit space{used + kept + 3 * thread + thread / 2, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &space) != 0)
            return 11;
        if (extraction::reader_threads_for(large, 8, 0) != 3)
            return 12;
        independent_units.decoder_bytes = std::uint64_t{1} << 32;
        return extraction::reader_threads_for(large, 8, 0) == 0 ? 0 : 13;
    });
    EXPECT_EQ(limited, 0);
    EXPECT_GT(size, 0u);
    forget_decode_units();
}

TEST(ReaderThreads, TheAuditRecordsOneUnitPerFileWithAStream)
{
    audited("lzma2_nonsolid.7z");
    ASSERT_TRUE(independent_units.independent);
    EXPECT_EQ(independent_units.entry_count, 3u);
    // libarchive yields the records in header order; every one has a stream.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(independent_units.unit_of[i], i);
    // Each folder's one LZMA2 coder declares a dictionary of 8 KiB (7zz
    // lists it as LZMA2:13).
    EXPECT_EQ(independent_units.decoder_bytes, 8192u);
    audited("lzma2_solid.7z");
    EXPECT_FALSE(independent_units.independent);
    forget_decode_units();
}

} // namespace
