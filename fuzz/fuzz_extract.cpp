// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The helper's run from the snapshot admission to the end of extraction,
// through the driver's own run_phases, on any snapshot, into an empty staging
// directory below a private scratch directory. The process is set up and
// confined once (confined.h), so run_phases leaves out the limits, seed and
// confinement phases. Whatever the outcome, nothing may appear in the
// scratch directory beside staging, and nothing below staging may be
// anything but a directory or a regular file (the janitor of confined.h
// checks both and empties staging after every input). In the no-checksum
// builds the input's checksums are made true first, so that libarchive's own
// CRC checks let mutated headers through as ours do. The run is the
// diagnostic pass's (--explain): names are kept, and the line a refusal gets
// must be one line of printable UTF-8 within its bound. One creation, sync or
// close of the extraction phase may fail on purpose (failing_calls.h): a
// failed creation or sync must end the run with a refusal.

#include <cstdlib>
#include <vector>

#include "common/checksum.h"
#include "common/entry_names.h"
#include "common/shown_text.h"
#include "confined.h"
#include "sound_checksums_mutator.h"
#include "driver/explain.h"
#include "driver/run.h"
#include "failing_calls.h"
#include "paths/registry.h"
#include "true_checksums.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_confinement::initialize(*argc, *argv, true, fuzz_confinement::limits_as_the_helper);
    if (!keep_entry_names())
        std::abort();
    return 0;
}

namespace {

// One line: printable UTF-8 up to its newline, nothing after it.
[[nodiscard]] bool one_printable_line(const char* line, std::size_t length)
{
    if (length == 0 || length > max_explanation_bytes || line[length - 1] != '\n')
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(line);
    for (std::size_t at = 0; at < length - 1;) {
        char32_t point = 0;
        const std::size_t sequence = velmora::text::utf8_sequence(bytes + at, length - 1 - at, point);
        if (sequence == 0 || velmora::text::shown_as_escape(point))
            return false;
        at += sequence;
    }
    return true;
}

void arm(void*, run_phase phase)
{
    if (phase == run_phase::extract)
        failing_calls::plan().armed = true;
}

void disarm(void*, run_phase phase, run_outcome)
{
    if (phase == run_phase::extract)
        failing_calls::plan().armed = false;
}

} // namespace

// The process confines itself once, at the first input, like the helper: the
// parser and libarchive run with Landlock on staging and the system-call
// filter in force for every input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::vector<std::uint8_t> input(data, data + size);
    if constexpr (checksums_skipped)
        true_checksums::repair(input);
    const int snapshot = fuzz_confinement::snapshot_of(input.data(), input.size());
    failing_calls::choose(true_checksums::crc_of(input.data(), input.size()));
    forget_all();
    run_hooks hooks;
    hooks.phase_begin = arm;
    hooks.phase_end = disarm;
    run_request request;
    request.hooks = &hooks;
    request.confined_by_caller = true;
    request.snapshot_fd = snapshot;
    request.staging_fd = fuzz_confinement::staging();
    run_counts counts;
    fault why = passed;
    const run_outcome outcome = run_phases(request, counts, &why);
    // The memory file and the emptied staging directory are always admitted:
    // a refusal of either means the scene is broken and nothing is tested.
    if (outcome == refusal::input || outcome == refusal::staging)
        std::abort();
    failing_calls::plan().armed = false;
    if (outcome == refusal::none && failing_calls::must_refuse())
        std::abort(); // a creation or sync failed and the run went on to success
    if (outcome != refusal::none) {
        static char line[max_explanation_bytes + 1];
        if (!one_printable_line(line, explain_refusal(outcome, why, line)))
            std::abort();
    }
    forget_all();
    fuzz_confinement::clean();
    return 0;
}
