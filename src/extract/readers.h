// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Reader threads: entries whose data is independent of the others' (the
// units the header audit recorded) decoded by several libarchive readers at
// once, each its own reader over the same snapshot, positioned by reading
// the headers and skipping the data of every entry that is not its own. The
// threads only decode: each hands its entries' data, in the chunks
// archive_read_data gives, through a bounded ring of buffers to the entry
// loop, which alone judges, creates, writes and syncs, in archive order, as
// with one reader. A thread that cannot give an entry's data (its reader
// failed, or it read something else than the loop expects) gives up, and the
// loop's own reader decodes that entry from its start and every later entry
// of that thread, as it would with one reader: the outcome never depends on
// the threads.
#pragma once

#include <archive.h>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "extract/extract.h"

namespace extraction {

// At most this many reader threads, whatever the processors.
inline constexpr std::size_t max_reader_threads = 8;
// Snapshots below this size are decoded by one reader, no thread started: a
// few MiB decode in a few tens of milliseconds, less than threads win.
inline constexpr std::uint64_t threaded_smallest_snapshot = 4'194'304; // inclusive
// Buffers of transfer_bytes in each thread's ring: a thread decodes up to
// this far ahead of the loop (8 MiB), enough to hold a unit of a few MiB
// while the loop writes the units before it.
inline constexpr std::size_t ring_slots = 128;
// Address space each thread needs beyond its decoder's declared memory and
// its ring: its stack and the reader's own buffers.
inline constexpr std::size_t reader_stack_bytes = 1'048'576;
inline constexpr std::uint64_t reader_overhead_bytes = 8'388'608;
// Address space kept free for everything else of the run: the loop's reader
// decoding an entry itself, and the registry and libarchive's allocations.
inline constexpr std::uint64_t kept_free_bytes = 67'108'864;

class reader_pool;

// The snapshot as the reader threads read it, each at an offset of its own:
// the descriptor, with positioned reads, or, when data is set, a read-only
// view of all of its size bytes in memory, handed to the readers in place.
struct snapshot_view {
    int fd = -1;
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

// How many reader threads decode this run's entries (0: the loop's reader
// alone): the processors the process may run on, at most
// max_reader_threads and at most one per unit, and no more than the address
// space left holds with each reader's declared decoder memory and ring.
// forced, when not 0, stands for the processors and lifts the snapshot size
// bound (1 gives one reader).
[[nodiscard]] std::size_t reader_threads_for(std::uint64_t snapshot_size, std::size_t processors,
                                             std::size_t forced);

// For tests: the entries whose data a reader thread gave whole to the loop
// in the last run that started threads.
[[nodiscard]] std::size_t entries_from_threads();

// The threads of one run; joined when it ends.
class reader_threads {
public:
    reader_threads();
    reader_threads(const reader_threads&) = delete;
    reader_threads& operator=(const reader_threads&) = delete;
    ~reader_threads();

    // Starts count threads over the snapshot (count >= 2); a thread that
    // cannot start leaves its entries to the loop's reader.
    void start(const snapshot_view& snapshot, std::size_t count);

    // Whether a thread decodes the data of the entry at index, a regular
    // file: false once its thread gave up.
    [[nodiscard]] bool decodes(std::size_t index) const;

    // The next chunk of the entry at index from its thread: n > 0 bytes at
    // data (held until the next call or done), 0 at the entry's end, -1 when
    // the thread cannot give it (it gave up: the caller decodes the entry
    // itself).
    [[nodiscard]] la_ssize_t next(std::size_t index, const std::uint8_t*& data);

    // The caller is done with the entry at index: the chunk it holds goes
    // back to the ring.
    void done(std::size_t index);

    // Ends every thread and waits for them.
    void stop();

private:
    std::unique_ptr<reader_pool> pool_;
};

} // namespace extraction
