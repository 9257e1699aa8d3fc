// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fault.h"
#include "common/limits.h"
#include "common/refusal.h"

inline constexpr std::uint64_t max_file_size = max_entry_bytes; // inclusive
inline constexpr std::uint64_t max_total_size = max_total_bytes; // inclusive
// ratio_factor and ratio_allowance: common/limits.h.
inline constexpr std::size_t transfer_bytes = 65'536;

// Learns what extraction needs to know before the process confines itself:
// whether one file-system sync can stand for per-file fsyncs (the kernel
// release), how much file data the system has not yet written, and how many
// descriptors are free under the limit, inherited ones counted. The driver calls it once at start, after the resource limits are
// set and before anything else confines the process; extract_archive calls
// it itself when nobody did.
void prepare_extraction();

// For tests and fuzzing only: the environment variable that, read by
// prepare_extraction, fixes how many readers decode the entries, and the
// call that fixes it in-process. 1 is one reader, as on archives whose data
// depends on earlier data; N >= 2 starts N reader threads (at most one per
// independent unit, as memory allows) on any archive of independent units,
// however small; 0 lets the run choose. The outcome of a run is the same
// whatever the number.
inline constexpr const char* readers_variable = "VELMORA_HELPER_READERS";
void force_readers(std::size_t count);

// Whether a run of entries entries from a snapshot of snapshot_size bytes
// syncs its files one by one (in a window) rather than with one sync of the
// staging file system, which also writes whatever else is not yet written
// there: the snapshot's unwritten bytes when it lies on the staging file
// system, and the rest of the system's (whose file systems cannot be told
// apart, so all of them count). One fsync per entry costs about a journal
// commit; the one sync costs the writing of those bytes. Archives of few
// large entries (256 KiB of snapshot an entry or more) whose sync would also
// write 256 KiB an entry or more sync their files one by one; archives of
// many small entries always take the one sync, which wins for them even
// beside a writer of gigabytes.
[[nodiscard]] bool sync_each_file_for(std::uint64_t entries, std::uint64_t snapshot_size,
                                      std::uint64_t snapshot_unwritten, bool snapshot_beside_staging,
                                      std::uint64_t system_unwritten);

// The steps of each entry that a caller may observe (the benchmark's probe
// times them): the path policy and the registry, each around one call.
enum class entry_step : unsigned char {
    path_policy, // safe_path
    registry,    // remember
};

// Observers of the entry steps; every pointer may be null, and an unset hook
// costs one comparison per step. They run confined and may do nothing the
// confinement forbids.
struct entry_hooks {
    void* context = nullptr;
    void (*step_begin)(void* context, entry_step step) = nullptr;
    void (*step_end)(void* context, entry_step step) = nullptr;
};

// Reads every entry of the admitted snapshot through libarchive and creates
// it below the staging directory. declared_files is the 7-Zip header's record
// count, 0 when nothing was declared. On refusal::none, files and bytes hold
// the regular files written and the sum of their sizes, and
// made_directories, when given, the directories made (listed or not: with the files, every
// node of the staged tree); on a refusal, why
// holds the rule that refused (with the entry's index where it concerns one).
// Nothing created is removed on a refusal. hooks, when given, sees each
// entry's steps.
[[nodiscard]] refusal extract_archive(int snapshot_fd, int staging_fd, std::uint64_t snapshot_size,
                                      std::uint64_t declared_files, std::size_t& files, std::uint64_t& bytes,
                                      fault& why, const entry_hooks* hooks = nullptr,
                                      std::size_t* made_directories = nullptr);

struct archive;

// The archive reader as extraction reads with it: no filter and no format
// but 7-Zip, RAR and RAR5, over fd in blocks of transfer_bytes. On made,
// reader is the open reader, to be freed with archive_read_free; otherwise
// it is null, no_memory when none could be made and not_opened when it could
// not be configured or opened.
enum class reader_setup : unsigned char { made, no_memory, not_opened };
[[nodiscard]] reader_setup open_archive_reader(int fd, archive*& reader);

// Creates path (accepted by safe_path) below root_fd one component at a time,
// never following a link and never replacing anything: returns a read-only
// descriptor on the directory the path names (new or existing) for a
// directory, a write-only descriptor on a new empty file otherwise, or -1.
// root_fd is left untouched; no other descriptor outlives the call.
[[nodiscard]] int open_entry(int root_fd, const char* path, bool is_directory);
