// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The cost of the confinement the helper puts in force once per run.
// The restriction is permanent, so every iteration happens in a forked child
// that times restrict_to_staging itself and reports the time through a pipe;
// fork and exit are not counted.
//
// Argument 0: the call as the helper makes it, the path key's folding
// preloaded first (preload_path_folding); in a fresh child that first fold
// pays copy-on-write faults on ICU's and the folder's buffers, which a real
// run pays on its first path anyway. Argument 1: the folding is warmed in
// the child before the clock starts, so only the Landlock system calls and
// prctl are timed. Argument 2: the whole confinement as the helper puts it
// in force before parsing: the preload, then confine_to_staging (Landlock,
// then the system-call filter, built by libseccomp and loaded on every
// thread).

#include "common/sandbox.h"
#include "paths/path_key.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[nodiscard]] double now_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void restrict_in_child(benchmark::State& state)
{
    char pattern[] = "/tmp/velmora-sandbox-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const int staging = open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // ICU's data is mapped once here, as the helper's process would have it.
    char key[max_key_bytes + 1];
    std::size_t length = 0;
    if (staging < 0 || !fold_path_key("warm", key, length)) {
        state.SkipWithError("cannot set up");
        return;
    }
    bool confined = true;
    for (auto _ : state) {
        int channel[2];
        if (pipe(channel) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            if (state.range(0) == 1)
                (void)preload_path_folding();
            const double start = now_seconds();
            const bool preloaded = state.range(0) == 1 || preload_path_folding();
            const bool applied = preloaded
                && (state.range(0) == 2 ? confine_to_staging(staging)
                                        : restrict_to_staging(staging) == sandbox_result::applied);
            const double spent = now_seconds() - start;
            const double report[2] = {spent, applied ? 1.0 : 0.0};
            _exit(write(channel[1], report, sizeof report) == sizeof report ? 0 : 1);
        }
        close(channel[1]);
        double report[2] = {0, 0};
        const bool got = read(channel[0], report, sizeof report) == sizeof report;
        close(channel[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!got) {
            state.SkipWithError("child did not report");
            break;
        }
        confined = confined && report[1] == 1.0;
        state.SetIterationTime(report[0]);
    }
    state.SetLabel(confined ? "applied" : "not applied on this kernel");
    close(staging);
    rmdir(pattern);
}

} // namespace

BENCHMARK(restrict_in_child)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
