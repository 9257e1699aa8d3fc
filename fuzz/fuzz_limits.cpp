// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The helper's whole run, as its main runs it, on any archive: every phase
// of run_phases from the limits phase on (the reader's release, umask,
// locale and the real resource limits: address space, CPU time, file size,
// descriptors, cores), the registry's seed, the snapshot opened by path, the
// confinement (Landlock on staging, the system-call filter), the walks and
// extraction. The limits and the confinement cannot be undone, so each
// input runs in a child forked for it, from a snapshot file and into a
// fresh staging directory that the fuzzer itself prepares and inspects.
//
// The child must end by returning from run_phases: it then reports the
// outcome through a shared page and leaves with _exit. Any other end is a
// finding: a signal (the system-call filter's kill, a sanitizer's abort), an
// exit of its own (a library's exit outside the protocol). The one
// exception is the CPU limit's SIGXCPU, the limit doing its work. The
// snapshot and staging are always admitted and the limits always set, so
// those refusals mean the scene is broken. After every run staging may hold
// only directories and regular files, and nothing may appear beside it.
//
// libFuzzer learns nothing from a child's counters by itself: the child
// clears its copies of the coverage counters (libFuzzer's 8-bit counters and,
// in a coverage build, the profile counters) as it starts and copies them
// into shared memory as it ends, and the fuzzer adds them to its own.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/refusal.h"
#include "confined.h"
#include "counter_sections.h"
#include "driver/confine.h"
#include "driver/run.h"

namespace {

struct report {
    std::uint8_t finished; // run_phases returned
    std::uint8_t outcome;  // its refusal
};

struct scene {
    std::string scratch;  // holds staging and nothing else
    std::string staging;
    std::string snapshot; // in a directory of its own
    std::string snapshot_directory;
    report* shared = nullptr;
    counter_section fuzzer;            // the program's counters
    counter_section profile;
    std::uint8_t* fuzzer_copy = nullptr;  // shared: the child's counters, as it ends
    std::uint64_t* profile_copy = nullptr;
};

scene& current()
{
    static scene s;
    return s;
}

void* shared_pages(std::size_t bytes)
{
    void* p = mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        std::abort();
    return p;
}

std::string private_directory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmora-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

// The child: the helper's run, then its counters and outcome handed back.
[[noreturn]] void run_child(const scene& s)
{
    for (const counter_section& section : {s.fuzzer, s.profile}) {
        if (section.bytes != 0)
            std::memset(section.begin, 0, section.bytes);
    }
    run_request request;
    request.snapshot_path = s.snapshot.c_str();
    request.staging_path = s.staging.c_str();
    run_counts counts;
    fault why = passed;
    const run_outcome outcome = run_phases(request, counts, &why);
    if (s.fuzzer.bytes != 0)
        std::memcpy(s.fuzzer_copy, s.fuzzer.begin, s.fuzzer.bytes);
    if (s.profile.bytes != 0)
        std::memcpy(s.profile_copy, s.profile.begin, s.profile.bytes);
    s.shared->outcome = static_cast<std::uint8_t>(outcome);
    s.shared->finished = 1;
    _exit(0);
}

void take_counters(const scene& s)
{
    for (std::size_t i = 0; i < s.fuzzer.bytes; ++i) {
        const unsigned sum = s.fuzzer.begin[i] + s.fuzzer_copy[i];
        s.fuzzer.begin[i] = static_cast<std::uint8_t>(sum > 255 ? 255 : sum);
    }
    // The profile's counters are 64-bit, and the section holds nothing else.
    auto* own = reinterpret_cast<std::uint64_t*>(s.profile.begin);
    for (std::size_t i = 0; i < s.profile.bytes / sizeof(std::uint64_t); ++i)
        own[i] += s.profile_copy[i];
}

void write_snapshot(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    const unique_fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.valid())
        std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = write(out.get(), data + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            std::abort();
        done += static_cast<std::size_t>(put);
    }
}

int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR)
            std::abort();
    }
    return status;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The CPU limit is the child's; libFuzzer's own timeout stands behind it.
    fuzz_confinement::put_helper_limits_first(*argc, *argv);
    // The confinement starts the sanitizers' symbolizer before it narrows
    // the process (for a leak report); started here, once, every child
    // inherits it running instead of starting one of its own.
    char frame[64];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%F", frame, sizeof frame);
    scene& s = current();
    s.scratch = private_directory();
    s.staging = s.scratch + "/staging";
    s.snapshot_directory = private_directory();
    s.snapshot = s.snapshot_directory + "/archive";
    s.shared = static_cast<report*>(shared_pages(sizeof(report)));
    s.fuzzer = fuzzer_counters();
    s.profile = profile_counters();
    s.fuzzer_copy = static_cast<std::uint8_t*>(shared_pages(s.fuzzer.bytes));
    s.profile_copy = static_cast<std::uint64_t*>(shared_pages(s.profile.bytes));
    std::atexit([] {
        const scene& at_end = current();
        unlink(at_end.snapshot.c_str());
        rmdir(at_end.snapshot_directory.c_str());
        rmdir(at_end.scratch.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    scene& s = current();
    write_snapshot(s.snapshot, data, size);
    if (mkdir(s.staging.c_str(), 0700) != 0)
        std::abort();
    *s.shared = report{};
    const pid_t child = fork();
    if (child < 0)
        std::abort();
    if (child == 0)
        run_child(s);
    const int status = wait_for(child);
    const report got = *s.shared;
    take_counters(s);
    const bool out_of_time = WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU;
    if (!out_of_time && (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.finished == 0))
        std::abort(); // a signal, or an exit outside the protocol
    if (got.finished != 0) {
        const auto outcome = static_cast<refusal>(got.outcome);
        if (outcome == refusal::limits || outcome == refusal::usage || outcome == refusal::input
            || outcome == refusal::staging || got.outcome > static_cast<std::uint8_t>(refusal::end_marker))
            std::abort(); // the scene is broken, or the outcome is no refusal
    }
    if (!fuzz_confinement::scratch_holds_only_staging(s.scratch)
        || !fuzz_confinement::empty_directory_at(s.staging)
        || rmdir(s.staging.c_str()) != 0)
        std::abort();
    return 0;
}
