// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// How extraction makes its entries durable: the sync policy chosen once a
// run (one sync of the staging file system, or each file's own, at once or
// in a window), the early write-back of what is written, and the accounting
// of the descriptors the run may hold, learnt before confinement.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include "common/limits.h"
#include "common/platform.h"
#include "common/unique_fd.h"
#include "extract/extract.h"

namespace extraction {

// Bytes of a file written between two requests for early write-back: large
// enough that small files (below it) never ask and the calls stay few, small
// enough that files of a few MiB ask several times, so that the fsync after a
// file waits for at most this much data and what is still in flight.
constexpr std::uint64_t write_back_step = 1'048'576;
static_assert(write_back_step % transfer_bytes == 0, "requests start and end on a transfer boundary");

// Smallest file whose write-back is started when it is complete, where one
// sync of the file system ends the run. A request costs about 20 us however
// small the file (10,000 files of 1 to 4 KiB: 207 ms of the run), more than
// writing a file of that size takes the device, which the sync at the end
// writes in one batch with the rest; from 64 KiB on the device's time for a
// file is several times the request's, and the overlap is worth it.
constexpr std::uint64_t write_back_smallest = 65'536; // inclusive

// Smallest file whose space is reserved before its data is written: a call
// (about 25 us) is worth it only where the writes it spares are many.
constexpr std::uint64_t reserved_smallest = write_back_smallest; // inclusive

// How this run makes its entries durable, and the descriptors it may hold,
// learnt once before the process confines itself (prepare_extraction).
struct run_resources {
    bool prepared = false;
    bool sync_each_file = true;     // the kernel's syncfs cannot report write-back errors
    std::uint64_t system_unwritten = 0; // file data in memory not yet on any device, when prepared
    std::size_t free_descriptors = 0; // free below the limit when prepared
    std::size_t processors = 1;       // the CPU affinity's, when prepared
    std::size_t forced_readers = 0;   // readers asked for by a test (0: chosen by the run)
};

// What prepare_extraction learnt (prepared false until it ran).
[[nodiscard]] const run_resources& prepared_resources();

// Descriptors the directory chain (and a sync window) leave to everything
// else: the snapshot and staging (opened after prepare_extraction counted),
// the archive reader's own, and the walk's peak of two beyond the chain (a
// directory not kept plus the one just opened, or the file being created).
constexpr std::size_t opened_after_count = 2;
constexpr std::size_t reader_reserve = 2;
constexpr std::size_t walk_peak = 2;

[[nodiscard]] inline std::size_t chain_capacity(std::size_t free)
{
    const std::size_t kept_back = opened_after_count + reader_reserve + walk_peak;
    return free > kept_back ? std::min(free - kept_back, max_components) : 0;
}

// The one durability point of a run. On a kernel whose syncfs reports
// write-back errors, files are not synced one by one: each file's write-back
// is started when its data is complete, and one sync of the staging file
// system makes every file and directory durable together, so the journal
// commits once rather than once per file. Otherwise each file is synced:
// at once on kernels whose syncfs cannot report errors, and in a window of
// files held open where the sync of the file system is avoided for the
// archive's shape (see sync_mode_for), so that the files' tails are written
// while the next ones are decoded and the first fsync commits the creation
// of them all. Whichever way, no run succeeds before its syncs succeeded, and
// the first refusal of a run is preceded by the sync of what was written
// before it, so a failing sync is reported as the content sentence a run
// that synced each file at once would have given.
enum class sync_mode { one_sync, each_file, each_file_deferred };

class durability {
public:
    durability(int staging_fd, sync_mode mode) : staging_fd_(staging_fd), mode_(mode) {}

    [[nodiscard]] bool syncs_files() const { return mode_ != sync_mode::one_sync; }

    // Takes a file whose data (size bytes) is complete; false when a sync or
    // close failed.
    [[nodiscard]] bool file_complete(unique_fd fd, std::uint64_t size);

    // Something was made below staging: a directory, or a file about to be filled.
    void created()
    {
        if (mode_ == sync_mode::one_sync)
            unsynced_ = true;
    }

    // Everything written so far is durable; false when a sync failed.
    [[nodiscard]] bool settle();

private:
    // In the order written, so that the first failure is the earliest file's.
    [[nodiscard]] bool sync_pending();

    int staging_fd_;
    sync_mode mode_;
    bool unsynced_ = false;
public:
    static constexpr std::size_t max_window = 32;

    // each_file_deferred: files held for their syncs, at most window at a
    // time (1 to max_window), sized by the caller from the descriptors free.
    void set_window(std::size_t window) { window_ = std::clamp<std::size_t>(window, 1, max_window); }

private:
    unique_fd pending_[max_window];
    std::size_t pending_count_ = 0;
    std::size_t window_ = 1;
};

// The durability of one run and the descriptors it may spend: files held for
// their syncs (a window, each_file_deferred only) and directories the entry
// tree keeps open.
struct durability_plan {
    sync_mode mode = sync_mode::one_sync;
    std::size_t held_files = 0;
    std::size_t chain_capacity = 0;
};

// The plan for a run over snapshot_fd (snapshot_size bytes) into staging_fd,
// declared the 7-Zip header's record count (0 when none was declared).
// Calls prepare_extraction when nobody did.
[[nodiscard]] durability_plan plan_durability(int snapshot_fd, int staging_fd, std::uint64_t snapshot_size,
                                              std::uint64_t declared);

} // namespace extraction
