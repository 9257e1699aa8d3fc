// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The helper's run sequence with timing probes, to see where its time goes:
//
//     helper_probe SNAPSHOT STAGING
//
// Runs the same phases as the helper's main, in the same order and on the
// same library code (limits, admission, the kernel confinement, envelope
// walk, 7-Zip name audit, staging admission, extraction), timing each phase. Inside the phases, the
// calls that matter are timed through linker wraps (see bench/CMakeLists.txt),
// so the helper's code is measured unchanged: the decoder (libarchive's
// header and data reads), the registry, the path policy, file creation,
// writes, early write-back requests, syncs, and the name audit's reads. Prints one
// line of key=milliseconds pairs on standard output; exit status 0 when the
// helper would have succeeded, 2 when it would have refused.

#include <archive.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/sandbox.h"
#include "common/unique_fd.h"
#include "driver/confine.h"
#include "driver/staging.h"
#include "envelope/envelope.h"
#include "extract/extract.h"
#include "extract/registry.h"
#include "sevenzip/sevenzip.h"

namespace {

enum probe { p_fsync, p_write_back, p_write, p_open, p_read_exact, p_data, p_header, p_close, p_remember, p_safe_path,
             probe_count };
const char* const probe_names[probe_count] = {"fsync", "write_back", "write", "create", "pread",
                                              "decode", "next_header", "reader_close", "registry", "path_policy"};

enum phase { ph_confine, ph_envelope, ph_names, ph_extract, phase_count };
const char* const phase_names[phase_count] = {"confine", "envelope", "names", "extract"};

double totals[phase_count][probe_count];
phase current = ph_confine;

double now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct timed {
    probe p;
    double start = now_ms();
    explicit timed(probe which) : p(which) {}
    ~timed() { totals[current][p] += now_ms() - start; }
    timed(const timed&) = delete;
    timed& operator=(const timed&) = delete;
};

} // namespace

extern "C" {
int __real_fsync(int);
int __real_sync_file_range(int, off64_t, off64_t, unsigned int);
ssize_t __real_write(int, const void*, size_t);
int __real_openat(int, const char*, int, ...);
int __real_mkdirat(int, const char*, mode_t);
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

// The mangled names leave out the return type: the wraps must return the
// fault the real functions return.
fault __real__Z8rememberPKcb(const char*, bool) __asm__("__real__Z8rememberPKcb");
fault __wrap__Z8rememberPKcb(const char*, bool) __asm__("__wrap__Z8rememberPKcb");
fault __wrap__Z8rememberPKcb(const char* path, bool is_directory)
{
    timed t(p_remember);
    return __real__Z8rememberPKcb(path, is_directory);
}
fault __real__Z9safe_pathPKcbPc(const char*, bool, char*) __asm__("__real__Z9safe_pathPKcbPc");
fault __wrap__Z9safe_pathPKcbPc(const char*, bool, char*) __asm__("__wrap__Z9safe_pathPKcbPc");
fault __wrap__Z9safe_pathPKcbPc(const char* path, bool is_directory, char* out)
{
    timed t(p_safe_path);
    return __real__Z9safe_pathPKcbPc(path, is_directory, out);
}

bool __real__Z13read_exact_atiPvmm(int, void*, std::size_t, std::uint64_t) __asm__("__real__Z13read_exact_atiPvmm");
bool __wrap__Z13read_exact_atiPvmm(int, void*, std::size_t, std::uint64_t) __asm__("__wrap__Z13read_exact_atiPvmm");
bool __wrap__Z13read_exact_atiPvmm(int fd, void* buffer, std::size_t n, std::uint64_t offset)
{
    timed t(p_read_exact);
    return __real__Z13read_exact_atiPvmm(fd, buffer, n, offset);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: helper_probe SNAPSHOT STAGING\n");
        return 64;
    }
    const double t0 = now_ms();
    double phase_ms[phase_count] = {};
    const bool ok = [&] {
        if (!confine_process())
            return false;
        const unique_fd snapshot(open(argv[1], O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat status{};
        if (!snapshot.valid() || fstat(snapshot.get(), &status) != 0)
            return false;
        const auto size = static_cast<std::uint64_t>(status.st_size);

        const unique_fd staging(open(argv[2], O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        double start = now_ms();
        current = ph_confine;
        const bool confined = confine_to_staging(staging.get());
        phase_ms[ph_confine] = now_ms() - start;
        if (!confined)
            return false;

        start = now_ms();
        current = ph_envelope;
        const bool envelope = static_cast<bool>(check_envelope(snapshot.get(), size));
        phase_ms[ph_envelope] = now_ms() - start;
        if (!envelope)
            return false;

        start = now_ms();
        current = ph_names;
        std::uint64_t declared = 0;
        unsigned char prefix[6];
        const bool seven = pread(snapshot.get(), prefix, 6, 0) == 6 && std::memcmp(prefix, "7z\xBC\xAF\x27\x1C", 6) == 0;
        const bool names = !seven || static_cast<bool>(seven_metadata(snapshot.get(), declared));
        phase_ms[ph_names] = now_ms() - start;
        if (!names)
            return false;

        if (!staging.valid() || !empty_directory(staging.get()))
            return false;
        start = now_ms();
        current = ph_extract;
        std::size_t files = 0;
        std::uint64_t bytes = 0;
        fault why = passed;
        const refusal r = extract_archive(snapshot.get(), staging.get(), size, declared, files, bytes, why);
        phase_ms[ph_extract] = now_ms() - start;
        return r == refusal::none;
    }();
    const std::size_t recorded = key_count;
    forget_all();
    const double total = now_ms() - t0;

    std::printf("total=%.3f keys=%zu", total, recorded);
    for (int ph = 0; ph < phase_count; ++ph) {
        std::printf(" %s=%.3f", phase_names[ph], phase_ms[ph]);
        for (int p = 0; p < probe_count; ++p) {
            if (totals[ph][p] > 0)
                std::printf(" %s.%s=%.3f", phase_names[ph], probe_names[p], totals[ph][p]);
        }
    }
    std::printf("\n");
    return ok ? 0 : 2;
}
