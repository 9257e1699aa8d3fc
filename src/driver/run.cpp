// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "driver/run.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "common/limits.h"
#include "common/read_exact.h"
#include "common/sandbox.h"
#include "common/signatures.h"
#include "common/unique_fd.h"
#include "driver/confine.h"
#include "driver/staging.h"
#include "envelope/envelope.h"
#include "extract/reader_version.h"
#include "paths/path_key.h"
#include "paths/registry.h"
#include "sevenzip/sevenzip.h"

namespace {

constexpr std::uint64_t max_snapshot_size = max_snapshot_bytes; // inclusive

// What the phases hand on to each other.
struct run_state {
    explicit run_state(const run_request& asked) : request(asked)
    {
        if (request.confined_by_caller) {
            snapshot = request.snapshot_fd;
            staging = request.staging_fd;
        }
    }

    const run_request& request;
    // Opened by the phases from the request's paths; closed when the run
    // ends, staging first.
    unique_fd owned_snapshot;
    unique_fd owned_staging;
    int snapshot = -1;
    int staging = -1;
    std::uint64_t snapshot_size = 0;
    std::uint64_t declared_files = 0; // 0: nothing declared (RAR4, RAR5)
    run_counts counts;
    fault why = passed; // the rule that refused, from the judgement that did
};

// The snapshot open as fd is a regular file of 1 to max_snapshot_size bytes.
[[nodiscard]] bool admit_snapshot(int fd, std::uint64_t& size)
{
    struct stat status{};
    if (fd < 0 || fstat(fd, &status) != 0 || (status.st_mode & S_IFMT) != S_IFREG)
        return false;
    // One unsigned comparison: 0 wraps to the largest value and is refused.
    const std::uint64_t bytes = static_cast<std::uint64_t>(status.st_size);
    if (bytes - 1 > max_snapshot_size - 1)
        return false;
    size = bytes;
    return true;
}

// The seals without which a handed-over memory file could still change
// under the run: no write (nor a writable mapping), no growth, no shrinking.
// Ignored: F_SEAL_SEAL (a seal added later can only forbid more),
// F_SEAL_FUTURE_WRITE (weaker than F_SEAL_WRITE, and no substitute for it:
// a mapping made writable before it was added still writes) and F_SEAL_EXEC
// (the helper executes nothing).
constexpr int required_seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;

// The descriptor handed over cannot change during the run, and is of an
// admitted size; it is then read from its start. Either a memory file
// carrying every required seal (a file that cannot be sealed, a plain file
// included, answers no seals or only F_SEAL_SEAL), or a file whose open
// description, the one handed over, holds a read lease: no file of it is
// open for writing, and an open for writing or a truncation must wait until
// its holder lets go (the holder sees it, and judges the run void if the
// kernel ever broke the lease without it).
[[nodiscard]] bool admit_handed_snapshot(int fd, std::uint64_t& size)
{
    if (fd < 0)
        return false;
    const int seals = fcntl(fd, F_GET_SEALS);
    const bool sealed = seals >= 0 && (seals & required_seals) == required_seals;
    const bool leased = !sealed && fcntl(fd, F_GETLEASE) == F_RDLCK;
    return (sealed || leased) && admit_snapshot(fd, size) && lseek(fd, 0, SEEK_SET) == 0;
}

// The directory open as fd (opened unjudged for the confinement) was not
// reached through a final link, is owned by the real user, has exactly rwx
// for the owner under 0777, and is empty.
[[nodiscard]] bool admit_staging(int fd)
{
    if (fd < 0)
        return false;
    struct stat status{};
    return fstat(fd, &status) == 0
        && status.st_uid == getuid()
        && (status.st_mode & 0777) == 0700
        && empty_directory(fd);
}

[[nodiscard]] run_outcome limits_phase(run_state& run)
{
    // The walks and the audit judge an archive as one reader release reads
    // it; under another they would pass what that reader reads otherwise.
    if (!modelled_reader_version(running_reader_version())) {
        run.why = refuse(fault_rule::reader_version);
        return refusal::limits;
    }
    if (!confine_process())
        return refusal::limits;
    // Under the limits just set and before anything narrows what the process
    // may ask the kernel: the release, the file data the system has not yet
    // written, and the descriptors left free.
    prepare_extraction();
    return refusal::none;
}

[[nodiscard]] run_outcome usage_phase(run_state& run)
{
    const run_request& request = run.request;
    const bool operands
        = (request.snapshot_path != nullptr || request.handed_snapshot >= 0) && request.staging_path != nullptr;
    return request.confined_by_caller || operands ? refusal::none : refusal::usage;
}

// The registry's secret hash key, drawn while the process may still ask.
[[nodiscard]] run_outcome seed_phase(run_state&)
{
    return seed_registry() ? refusal::none : refusal::limits;
}

[[nodiscard]] run_outcome input_phase(run_state& run)
{
    if (!run.request.confined_by_caller && run.request.snapshot_path == nullptr) {
        run.owned_snapshot.reset(run.request.handed_snapshot);
        run.snapshot = run.owned_snapshot.get();
        return admit_handed_snapshot(run.snapshot, run.snapshot_size) ? refusal::none : refusal::input;
    }
    if (!run.request.confined_by_caller) {
        // Without following a final link and without waiting on a FIFO.
        run.owned_snapshot.reset(open(run.request.snapshot_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        run.snapshot = run.owned_snapshot.get();
    }
    return admit_snapshot(run.snapshot, run.snapshot_size) ? refusal::none : refusal::input;
}

// From here a decoder taken over by the archive can read only the two
// descriptors, create and fill entries below staging, and make none of the
// kernel calls outside the allowlist. Staging is opened as the directory the
// confinement names and judged only in its own phase, after the archive;
// without staging the process keeps no file-system right at all, and the
// staging phase refuses. Without Landlock in the kernel the filter and the
// limits stand alone.
[[nodiscard]] run_outcome confine_phase(run_state& run)
{
    run.owned_staging.reset(open(run.request.staging_path, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    run.staging = run.owned_staging.get();
    // Standard output gets its buffer now: the C library would otherwise ask
    // the kernel whether it is a terminal at the first printf, which the
    // filter refuses.
    static char summary_buffer[BUFSIZ];
    std::setvbuf(stdout, summary_buffer, _IOFBF, sizeof summary_buffer);
    // The path key's ICU data is loaded before anything narrows what the
    // process may open.
    return preload_path_folding() && confine_to_staging(run.staging) ? refusal::none : refusal::limits;
}

[[nodiscard]] run_outcome envelope_phase(run_state& run)
{
    run.why = check_envelope(run.snapshot, run.snapshot_size);
    return run.why ? refusal::none : refusal::envelope;
}

// The first six bytes are read again: the 7-Zip header is audited, and its
// record count declared, only when they are the 7-Zip signature.
[[nodiscard]] run_outcome names_phase(run_state& run)
{
    unsigned char prefix[sizeof seven_signature];
    if (!read_exact_at(run.snapshot, prefix, sizeof prefix, 0)) {
        run.why = refuse(fault_rule::seven_read);
        return refusal::names;
    }
    if (std::memcmp(prefix, seven_signature, sizeof prefix) == 0) {
        run.why = seven_metadata(run.snapshot, run.declared_files);
        if (!run.why)
            return refusal::names;
    }
    return refusal::none;
}

[[nodiscard]] run_outcome staging_phase(run_state& run)
{
    return admit_staging(run.staging) ? refusal::none : refusal::staging;
}

[[nodiscard]] run_outcome extract_phase(run_state& run)
{
    const run_hooks* hooks = run.request.hooks;
    return extract_archive(run.snapshot, run.staging, run.snapshot_size, run.declared_files, run.counts.files,
                           run.counts.bytes, run.why, hooks != nullptr ? &hooks->entries : nullptr,
                           &run.counts.directories);
}

struct phase_entry {
    run_phase phase;
    run_outcome (*run)(run_state&);
    bool sets_up_process; // left out when the caller confined the process itself
};

constexpr phase_entry sequence[] = {
    {run_phase::limits, limits_phase, true},
    {run_phase::usage, usage_phase, false},
    {run_phase::seed, seed_phase, true},
    {run_phase::input, input_phase, false},
    {run_phase::confine, confine_phase, true},
    {run_phase::envelope, envelope_phase, false},
    {run_phase::names, names_phase, false},
    {run_phase::staging, staging_phase, false},
    {run_phase::extract, extract_phase, false},
};
static_assert(std::size(sequence) == run_phase_count, "every phase has its step");
static_assert(
    [] {
        for (std::size_t i = 0; i < std::size(sequence); ++i) {
            if (static_cast<std::size_t>(sequence[i].phase) != i)
                return false;
        }
        return true;
    }(),
    "the steps run in the order of run_phase");

} // namespace

run_outcome run_phases(const run_request& request, run_counts& counts, fault* why)
{
    static constexpr run_hooks no_hooks{};
    const run_hooks& hooks = request.hooks != nullptr ? *request.hooks : no_hooks;
    run_state run(request);
    for (const phase_entry& step : sequence) {
        if (step.sets_up_process && request.confined_by_caller)
            continue;
        if (hooks.phase_begin != nullptr)
            hooks.phase_begin(hooks.context, step.phase);
        const run_outcome outcome = step.run(run);
        if (hooks.phase_end != nullptr)
            hooks.phase_end(hooks.context, step.phase, outcome);
        if (outcome != refusal::none) {
            if (why != nullptr)
                *why = run.why;
            return outcome;
        }
    }
    counts = run.counts;
    if (why != nullptr)
        *why = passed;
    return refusal::none;
}

run_outcome judge_archive(int snapshot_fd, std::uint64_t snapshot_size, std::uint64_t& declared_files, fault& why)
{
    run_request request;
    request.confined_by_caller = true;
    request.snapshot_fd = snapshot_fd;
    run_state run(request);
    run.snapshot_size = snapshot_size;
    for (run_outcome (*judge)(run_state&) : {envelope_phase, names_phase}) {
        if (const run_outcome outcome = judge(run); outcome != refusal::none) {
            why = run.why;
            return outcome;
        }
    }
    declared_files = run.declared_files;
    why = passed;
    return refusal::none;
}
