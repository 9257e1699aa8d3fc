// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The helper's run sequence, once: main, the full-extraction fuzzer and the
// benchmark's probe all run these phases through run_phases, and differ only
// in what they hand it (paths or open descriptors) and in the hooks they set.

#include <cstddef>
#include <cstdint>

#include "common/fault.h"
#include "common/refusal.h"
#include "extract/extract.h"

// What a run ends with. A refusal today; a richer outcome (the rule that
// refused as well as its phase) can take its place here without changing
// the callers' shape.
using run_outcome = refusal;

// The phases in the order they run. The first that fails decides the
// outcome; the archive is judged completely (admission, envelope, names)
// before staging is judged, and staging before the archive reader is made.
// Staging is opened, unjudged, in the confinement phase, so that the
// confinement can name it before the first byte of the archive is parsed.
enum class run_phase : unsigned char {
    limits,   // the reader's release; umask, locale and resource limits; what extraction learns before the confinement
    usage,    // the command line
    seed,     // the registry's secret hash key
    input,    // snapshot admission
    confine,  // staging opened unjudged, standard output buffered, Landlock and the system-call filter
    envelope, // the outer structure walk
    names,    // the 7-Zip name audit
    staging,  // staging judged: owner, mode, emptiness
    extract,  // the entries, and the end-of-archive checks
};
inline constexpr std::size_t run_phase_count = 9;

// Observers of a run, for callers that measure or explain it. Every pointer
// may be null, and an unset hook costs one comparison. Hooks run inside the
// confinement once it is in force, and may do nothing it forbids.
struct run_hooks {
    void* context = nullptr;
    // Called as each phase that runs begins and ends; phase_end gets the
    // phase's outcome (refusal::none when it passed).
    void (*phase_begin)(void* context, run_phase phase) = nullptr;
    void (*phase_end)(void* context, run_phase phase, run_outcome outcome) = nullptr;
    // Around the steps of each entry inside the extraction phase.
    entry_hooks entries;
};

// What one run works on.
struct run_request {
    // The helper's own run: the command line's two operands, opened in their
    // phases, or null when the command line was wrong, which the usage phase
    // refuses after the limits.
    const char* snapshot_path = nullptr;
    const char* staging_path = nullptr;
    // Or the snapshot handed over as an inherited descriptor (--extract-fd):
    // owned from then on and closed when the run ends. It is admitted only
    // as a memory file sealed against writing, growing and shrinking, or as
    // a file whose description holds a read lease, so that nobody, its
    // maker included, can change it during the run unseen; read from its
    // start whatever its position.
    int handed_snapshot = -1;

    // A caller that runs many archives in one process (the full-extraction
    // fuzzer) sets the process up and confines it to staging itself, once:
    // with confined_by_caller, snapshot_fd and staging_fd are used, borrowed
    // (never closed here), and the limits, seed and confinement phases do
    // not run. The snapshot is still admitted and staging still judged.
    bool confined_by_caller = false;
    int snapshot_fd = -1;
    int staging_fd = -1;

    const run_hooks* hooks = nullptr;
};

// What a successful extraction wrote: the regular files, the sum of their
// sizes, and the directories made, those above an entry that the archive
// does not list included, so that files and directories together are every
// node of the staged tree (the summary's entries).
struct run_counts {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t directories = 0;
};

// Runs the phases in order up to the first refusal. counts is written only
// on success; why, when given, receives the rule that refused (fault_rule
// none for a refusal no judgement of the archive made: limits, usage,
// input, staging; reader_version when the limits phase found a libarchive
// the checks are not proven against). Descriptors opened here are closed before it returns; the
// registry's keys are left to the caller (key_count, forget_all). Prints
// nothing: the caller turns the outcome into its sentence or summary.
[[nodiscard]] run_outcome run_phases(const run_request& request, run_counts& counts, fault* why = nullptr);

// The judgement of the archive alone, as the run makes it: the envelope and
// name phases over an open snapshot of snapshot_size bytes, in their order.
// On refusal::none, declared_files is the 7-Zip record count (0 for RAR);
// why receives the rule that refused, passed otherwise.
[[nodiscard]] run_outcome judge_archive(int snapshot_fd, std::uint64_t snapshot_size, std::uint64_t& declared_files,
                                        fault& why);
