// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The helper's run from the envelope check to the end of extraction, as the
// driver strings the phases together, on any snapshot, into an empty staging
// directory below a private scratch directory. Whatever the outcome, nothing
// may appear in the scratch directory beside staging, and nothing below
// staging may be anything but a directory or a regular file (the janitor of
// confined.h checks both and empties staging after every input). In the
// no-checksum builds the input's checksums are made true first, so that
// libarchive's own CRC checks let mutated headers through as ours do.

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "common/checksum.h"
#include "common/read_exact.h"
#include "common/signatures.h"
#include "envelope/envelope.h"
#include "extract/extract.h"
#include "extract/registry.h"
#include "confined.h"
#include "sevenzip/sevenzip.h"
#include "true_checksums.h"

namespace {

refusal run(int snapshot_fd, std::uint64_t size, int staging_fd)
{
    if (!check_envelope(snapshot_fd, size))
        return refusal::envelope;
    std::uint64_t declared_files = 0;
    unsigned char prefix[sizeof seven_signature];
    if (!read_exact_at(snapshot_fd, prefix, sizeof prefix, 0))
        return refusal::names;
    if (std::memcmp(prefix, seven_signature, sizeof prefix) == 0 && !seven_metadata(snapshot_fd, declared_files))
        return refusal::names;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    return extract_archive(snapshot_fd, staging_fd, size, declared_files, files, bytes);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_confinement::initialize(*argc, *argv, true);
    return 0;
}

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
    forget_all();
    (void)run(snapshot, size, fuzz_confinement::staging());
    forget_all();
    fuzz_confinement::clean();
    return 0;
}
