// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The helper's run sequence with timing probes, to see where its time goes:
//
//     helper_probe SNAPSHOT STAGING
//
// Runs the helper's own run_phases (driver/run.h), the very phases main
// runs, in the same order and confined the same way, and times them through
// its hooks: each phase from its begin to its end, and inside extraction the
// path policy and the registry of every entry. The calls into the C library
// and libarchive that matter are timed through linker wraps (see
// bench/CMakeLists.txt), since no hook of ours reaches them: the decoder
// (libarchive's header and data reads, also inside the name audit), file
// creation, writes, early write-back requests, syncs, and positioned reads.
// Prints one line of key=milliseconds pairs on standard output; exit status
// 0 when the helper would have succeeded, 2 when it would have refused.

#include <archive.h>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <sys/types.h>
#include <unistd.h>

#include "driver/run.h"
#include "paths/registry.h"

namespace {

enum probe { p_fsync, p_write_back, p_write, p_open, p_read_exact, p_data, p_header, p_close, p_remember, p_safe_path,
             probe_count };
const char* const probe_names[probe_count] = {"fsync", "write_back", "write", "create", "pread",
                                              "decode", "next_header", "reader_close", "registry", "path_policy"};

// The phases printed, with the names the benchmark's tables read.
constexpr run_phase printed[] = {run_phase::confine, run_phase::envelope, run_phase::names, run_phase::extract};
const char* const printed_names[] = {"confine", "envelope", "names", "extract"};

double totals[run_phase_count][probe_count];
double phase_ms[run_phase_count];
run_phase current = run_phase::limits;

double now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::size_t index_of(run_phase phase) { return static_cast<std::size_t>(phase); }

struct timed {
    probe p;
    double start = now_ms();
    explicit timed(probe which) : p(which) {}
    ~timed() { totals[index_of(current)][p] += now_ms() - start; }
    timed(const timed&) = delete;
    timed& operator=(const timed&) = delete;
};

// The hooks: a phase's time from its begin to its end, and the entry steps'
// time inside the phase they run in. Only the clock is read, which the
// confinement allows (the C library reads it without a system call).
double phase_start = 0;
double step_start = 0;

void phase_begin(void*, run_phase phase)
{
    current = phase;
    phase_start = now_ms();
}

void phase_end(void*, run_phase phase, run_outcome)
{
    phase_ms[index_of(phase)] = now_ms() - phase_start;
}

void step_begin(void*, entry_step) { step_start = now_ms(); }

void step_end(void*, entry_step step)
{
    const probe p = step == entry_step::path_policy ? p_safe_path : p_remember;
    totals[index_of(current)][p] += now_ms() - step_start;
}

} // namespace

extern "C" {
int __real_fsync(int);
int __real_sync_file_range(int, off64_t, off64_t, unsigned int);
ssize_t __real_write(int, const void*, size_t);
int __real_openat(int, const char*, int, ...);
int __real_mkdirat(int, const char*, mode_t);
ssize_t __real_pread(int, void*, size_t, off_t);
la_ssize_t __real_archive_read_data(archive*, void*, size_t);
int __real_archive_read_next_header(archive*, archive_entry**);
int __real_archive_read_close(archive*);

int __wrap_fsync(int fd) { timed t(p_fsync); return __real_fsync(fd); }
int __wrap_sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags)
{
    timed t(p_write_back);
    return __real_sync_file_range(fd, offset, length, flags);
}
ssize_t __wrap_write(int fd, const void* b, size_t n) { timed t(p_write); return __real_write(fd, b, n); }
int __wrap_openat(int dir, const char* name, int flags, mode_t mode)
{
    timed t(p_open);
    return __real_openat(dir, name, flags, mode);
}
int __wrap_mkdirat(int dir, const char* name, mode_t mode) { timed t(p_open); return __real_mkdirat(dir, name, mode); }
ssize_t __wrap_pread(int fd, void* b, size_t n, off_t offset) { timed t(p_read_exact); return __real_pread(fd, b, n, offset); }
la_ssize_t __wrap_archive_read_data(archive* a, void* b, size_t n)
{
    timed t(p_data);
    return __real_archive_read_data(a, b, n);
}
int __wrap_archive_read_next_header(archive* a, archive_entry** e)
{
    timed t(p_header);
    return __real_archive_read_next_header(a, e);
}
int __wrap_archive_read_close(archive* a) { timed t(p_close); return __real_archive_read_close(a); }
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: helper_probe SNAPSHOT STAGING\n");
        return 64;
    }
    const double t0 = now_ms();
    run_hooks hooks;
    hooks.phase_begin = phase_begin;
    hooks.phase_end = phase_end;
    hooks.entries.step_begin = step_begin;
    hooks.entries.step_end = step_end;
    run_request request;
    request.snapshot_path = argv[1];
    request.staging_path = argv[2];
    request.hooks = &hooks;
    run_counts counts;
    const bool ok = run_phases(request, counts) == refusal::none;
    const std::size_t recorded = key_count;
    forget_all();
    const double total = now_ms() - t0;

    std::printf("total=%.3f keys=%zu", total, recorded);
    for (std::size_t i = 0; i < std::size(printed); ++i) {
        const std::size_t ph = index_of(printed[i]);
        std::printf(" %s=%.3f", printed_names[i], phase_ms[ph]);
        for (int p = 0; p < probe_count; ++p) {
            if (totals[ph][p] > 0)
                std::printf(" %s.%s=%.3f", printed_names[i], probe_names[p], totals[ph][p]);
        }
    }
    std::printf("\n");
    return ok ? 0 : 2;
}
