// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "extract/durability.h"

#include <cstdlib>
#include <malloc.h>
#include <sys/stat.h>

#include "common/file_checks.h"

namespace extraction {

namespace {
run_resources resources;
} // namespace

const run_resources& prepared_resources()
{
    return resources;
}

namespace {

// One sync of the staging file system also writes everything else dirty
// there: the host's fresh copy of the snapshot usually is, on the same file
// system, and so is whatever another writer has just written. Against one
// fsync per entry (a journal commit each, about half a millisecond) that
// costs its writing (a few milliseconds per MiB): archives of few large
// entries whose sync would also write that much sync each file instead, in
// a window when descriptors are free for it (see sync_each_file_for). The
// snapshot counts by its pages not yet written as far as the kernel tells,
// all of it where it cannot when it lies on staging's file system, none
// where it does not: a snapshot already on its device, such as an archive
// extracted in place, costs the one sync nothing, and neither does a
// sealed memory file handed over, whose pages are never file data to write
// (the kernel counts none of them dirty, nor in the system's count). Every
// run on a kernel whose syncfs cannot report errors syncs each file at once.
// entries is what the header walks counted.
constexpr std::size_t deferred_file = 1; // descriptor held for each

[[nodiscard]] sync_mode sync_mode_for(int snapshot_fd, int staging_fd, std::uint64_t snapshot_size,
                                      std::uint64_t declared)
{
    if (resources.sync_each_file)
        return sync_mode::each_file;
    const std::uint64_t entries = file_check_count != 0 ? file_check_count : declared;
    struct stat snapshot{};
    struct stat staging{};
    if (entries == 0 || fstat(snapshot_fd, &snapshot) != 0 || fstat(staging_fd, &staging) != 0)
        return sync_mode::one_sync;
    const bool beside = snapshot.st_dev == staging.st_dev;
    std::uint64_t unwritten = snapshot_size;
    if (unwritten_bytes(snapshot_fd, unwritten))
        unwritten = std::min(unwritten, snapshot_size);
    else
        unwritten = beside ? snapshot_size : 0;
    if (!sync_each_file_for(entries, snapshot_size, unwritten, beside, resources.system_unwritten))
        return sync_mode::one_sync;
    return chain_capacity(resources.free_descriptors) >= 2 * deferred_file ? sync_mode::each_file_deferred
                                                                           : sync_mode::each_file;
}

} // namespace

bool durability::file_complete(unique_fd fd, std::uint64_t size)
{
    switch (mode_) {
    case sync_mode::one_sync:
        if (size >= write_back_smallest)
            static_cast<void>(start_write_back(fd.get(), 0, 0));
        unsynced_ = true;
        return fd.close_checked();
    case sync_mode::each_file: {
        const bool synced = fsync(fd.get()) == 0;
        return fd.close_checked() && synced;
    }
    case sync_mode::each_file_deferred: {
        static_cast<void>(start_write_back(fd.get(), 0, 0));
        pending_[pending_count_++] = std::move(fd);
        return pending_count_ < window_ || sync_pending();
    }
    }
    return false;
}

bool durability::settle()
{
    const bool previous = sync_pending();
    if (!unsynced_)
        return previous;
    unsynced_ = false;
    return sync_file_system(staging_fd_) && previous;
}

bool durability::sync_pending()
{
    bool synced = true;
    for (std::size_t i = 0; i < pending_count_; ++i) {
        synced = synced && fsync(pending_[i].get()) == 0;
        synced = pending_[i].close_checked() && synced;
    }
    pending_count_ = 0;
    return synced;
}

durability_plan plan_durability(int snapshot_fd, int staging_fd, std::uint64_t snapshot_size,
                                std::uint64_t declared)
{
    if (!resources.prepared)
        prepare_extraction();
    durability_plan plan;
    plan.mode = sync_mode_for(snapshot_fd, staging_fd, snapshot_size, declared);
    // Few large entries: half of what is free holds files for their syncs,
    // the rest keeps directories.
    const std::size_t spare = chain_capacity(resources.free_descriptors);
    plan.held_files
        = plan.mode == sync_mode::each_file_deferred ? std::min(spare / 2, durability::max_window) : 0;
    plan.chain_capacity = spare - plan.held_files;
    return plan;
}

} // namespace extraction

using namespace extraction;

namespace {
constexpr std::uint64_t one_sync_unwritten_bytes_per_entry = 262'144; // inclusive
} // namespace

bool sync_each_file_for(std::uint64_t entries, std::uint64_t snapshot_size, std::uint64_t snapshot_unwritten,
                        bool snapshot_beside_staging, std::uint64_t system_unwritten)
{
    if (entries == 0 || snapshot_size / entries < one_sync_unwritten_bytes_per_entry)
        return false;
    // The system's count includes the snapshot's own pages.
    const std::uint64_t others = system_unwritten > snapshot_unwritten ? system_unwritten - snapshot_unwritten : 0;
    const std::uint64_t written_too = others + (snapshot_beside_staging ? snapshot_unwritten : 0);
    return written_too / entries >= one_sync_unwritten_bytes_per_entry;
}

void prepare_extraction()
{
    resources.sync_each_file = !file_system_sync_reports_errors();
    std::uint64_t unwritten = 0;
    resources.system_unwritten = system_unwritten_bytes(unwritten) ? unwritten : 0;
    std::size_t free = 0;
    resources.free_descriptors = free_descriptors(free) ? free : 0;
    resources.processors = usable_processors();
    // Reader threads share the one arena: an arena per thread would reserve
    // 64 MiB of address space each, under the limit the run shares.
    static_cast<void>(mallopt(M_ARENA_MAX, 1));
    if (const char* readers = std::getenv(readers_variable); readers != nullptr) {
        char* end = nullptr;
        const unsigned long count = std::strtoul(readers, &end, 10);
        if (end != readers && *end == '\0' && count >= 1 && count <= 64)
            resources.forced_readers = static_cast<std::size_t>(count);
    }
    resources.prepared = true;
}

void force_readers(std::size_t count)
{
    if (!resources.prepared)
        prepare_extraction();
    resources.forced_readers = count;
}
