// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The helper's run (as fuzz_extract runs it: run_phases, confined once) on
// each input twice, with one reader and with reader threads (two to eight,
// chosen by the input), which must end alike: the same outcome, rule and
// entry, the same counts and the same staged tree (paths, types, bytes, as
// the janitor of confined.h reads them). In the no-checksum builds the
// input's checksums are made true first, as in fuzz_extract.

#include <cstdlib>
#include <vector>

#include "common/checksum.h"
#include "confined.h"
#include "driver/run.h"
#include "extract/extract.h"
#include "paths/registry.h"
#include "sound_checksums_mutator.h"
#include "true_checksums.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_confinement::initialize(*argc, *argv, true, fuzz_confinement::limits_as_the_helper);
    return 0;
}

namespace {

struct seen {
    run_outcome outcome = refusal::none;
    fault why = passed;
    run_counts counts;
    std::uint64_t tree = 0;
};

[[nodiscard]] seen run_with(const std::vector<std::uint8_t>& input, std::size_t readers)
{
    force_readers(readers);
    const int snapshot = fuzz_confinement::snapshot_of(input.data(), input.size());
    forget_all();
    run_request request;
    request.confined_by_caller = true;
    request.snapshot_fd = snapshot;
    request.staging_fd = fuzz_confinement::staging();
    seen s;
    s.outcome = run_phases(request, s.counts, &s.why);
    if (s.outcome == refusal::input || s.outcome == refusal::staging)
        std::abort(); // the scene is broken: nothing is tested
    s.tree = fuzz_confinement::staged_digest();
    forget_all();
    fuzz_confinement::clean();
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::vector<std::uint8_t> input(data, data + size);
    if constexpr (checksums_skipped)
        true_checksums::repair(input);
    const seen one = run_with(input, 1);
    const seen threaded = run_with(input, 2 + true_checksums::crc_of(input.data(), input.size()) % 7);
    force_readers(0);
    if (one.outcome != threaded.outcome || one.why.rule != threaded.why.rule || one.why.entry != threaded.why.entry
        || one.why.earlier != threaded.why.earlier || one.counts.files != threaded.counts.files
        || one.counts.bytes != threaded.counts.bytes || one.counts.directories != threaded.counts.directories
        || one.tree != threaded.tree)
        std::abort();
    return 0;
}
