// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// velmora-archive-helper: unpacks one untrusted 7-Zip, RAR or RAR5 archive
// into a new private staging directory, or refuses with one fixed sentence.
//
// The phases run in a fixed order and the first failure decides the sentence:
// the archive is judged completely (admission, envelope, names) before the
// staging directory is judged, and the staging directory completely before
// the archive reader is created. The kernel confinement is in force before
// the first byte of the archive is parsed: staging is opened, unjudged, only
// so that the confinement can name it. run_phases (driver/run.h) runs them;
// main reads the command line, prints the one line and sets the exit status.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/host_watch.h"
#include "driver/messages.h"
#include "driver/run.h"
#include "extract/registry.h"

namespace {

// The exit status of a run whose summary line could not be written in full
// (standard output full, closed or failing). Neither success nor a refusal:
// the protocol has no sentence for it, and the host sees no summary.
constexpr int summary_lost_status = 4;

} // namespace

int main(int argc, char** argv)
{
    // First of all, before anything is read: the helper dies with its host.
    if (!die_with_host())
        return host_gone_status;
    // The command line is read here and judged in its own phase, after the
    // limits: a wrong one leaves both operands null.
    run_request request;
    if (argc == 4 && std::strcmp(argv[1], "--extract") == 0) {
        request.snapshot_path = argv[2];
        request.staging_path = argv[3];
    }
    run_counts counts;
    const run_outcome outcome = run_phases(request, counts);
    // Both descriptors are closed when run_phases returns; the keys go last.
    const std::size_t entries = key_count;
    forget_all();
    if (outcome != refusal::none) {
        std::fprintf(stderr, "%s\n", refusal_sentence(outcome));
        return 2;
    }
    // The line is buffered whole; the flush is where a full or broken
    // standard output shows, and a lost summary is never reported as success.
    if (std::printf("{\"version\":1,\"entries\":%zu,\"files\":%zu,\"bytes\":%llu}\n", entries,
                    counts.files, static_cast<unsigned long long>(counts.bytes))
            < 0
        || std::fflush(stdout) != 0)
        return summary_lost_status;
    return 0;
}
