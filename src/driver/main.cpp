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

#include "common/entry_names.h"
#include "driver/explain.h"
#include "driver/host_watch.h"
#include "driver/messages.h"
#include "driver/run.h"
#include "extract/reader_version.h"
#include "paths/registry.h"

namespace {

// The exit status of a run whose summary line could not be written in full
// (standard output full, closed or failing). Neither success nor a refusal:
// the protocol has no sentence for it, and the host sees no summary.
constexpr int summary_lost_status = 4;

// The diagnostic pass keeps the names of the entries it reads, once the
// limits are in force, so that its table counts against them as everything
// else does. A table that cannot be had leaves the names out of the line.
void keep_names_after_limits(void*, run_phase phase, run_outcome outcome)
{
    if (phase == run_phase::limits && outcome == refusal::none)
        static_cast<void>(keep_entry_names());
}

// --version: the helper's own version, the libarchive its checks are proven
// against and the one it runs with, in one line on standard output. Reads
// nothing, confines nothing; status 0, or summary_lost_status when the line
// could not be written.
int print_version()
{
    char found[32];
    static_cast<void>(reader_version_text(running_reader_version(), found, sizeof found));
    std::printf("velmora-archive-helper " VELMORA_VERSION " (checks proven against libarchive");
    for (const int proven : modelled_reader_versions) {
        char version[32];
        static_cast<void>(reader_version_text(proven, version, sizeof version));
        std::printf(" %s", version);
    }
    const bool written = std::printf("; running with libarchive %s)\n", found) >= 0;
    return written && std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : summary_lost_status;
}

// The descriptor operand of --extract-fd and --explain-fd: a number from 3
// (standard input, output and error are never the snapshot) to 1,023 in
// decimal, without sign or leading zero; -1 for anything else, which the
// usage phase refuses. Each digit is taken only while the value cannot pass
// the bound, so no text overflows.
constexpr int first_handed_descriptor = 3;
constexpr int last_handed_descriptor = 1'023; // inclusive

int descriptor_operand(const char* text)
{
    if (text[0] < '1' || text[0] > '9')
        return -1;
    int value = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9' || value > last_handed_descriptor / 10)
            return -1;
        value = value * 10 + (*at - '0');
    }
    return value >= first_handed_descriptor && value <= last_handed_descriptor ? value : -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return print_version();
    // First of all, before anything is read: the helper dies with its host.
    if (!die_with_host())
        return host_gone_status;
    // The command line is read here and judged in its own phase, after the
    // limits: a wrong one leaves both operands null. Two modes run the same sequence under the same confinement: the
    // extraction, and the diagnostic pass a host may run after a refusal on
    // the same snapshot with a fresh staging directory, which adds one line.
    // The snapshot is a path, or with the -fd forms a sealed memory file or
    // a read-leased file the host handed over as the descriptor named.
    run_request request;
    const char* mode = argc == 4 ? argv[1] : "";
    const bool handed = std::strcmp(mode, "--extract-fd") == 0 || std::strcmp(mode, "--explain-fd") == 0;
    const bool explain = std::strcmp(mode, "--explain") == 0 || std::strcmp(mode, "--explain-fd") == 0;
    if (std::strcmp(mode, "--extract") == 0 || std::strcmp(mode, "--explain") == 0) {
        request.snapshot_path = argv[2];
        request.staging_path = argv[3];
    } else if (handed) {
        request.handed_snapshot = descriptor_operand(argv[2]);
        if (request.handed_snapshot >= 0)
            request.staging_path = argv[3];
    }
    run_hooks hooks;
    if (explain) {
        hooks.phase_end = keep_names_after_limits;
        request.hooks = &hooks;
    }
    run_counts counts;
    // Which rule refused stays inside the program: the sentence names only
    // the phase, and only the diagnostic pass's line says more.
    fault why = passed;
    const run_outcome outcome = run_phases(request, counts, &why);
    // Both descriptors are closed when run_phases returns; the keys go last.
    // The entries are every node made below staging: the files and every
    // directory, those the helper made above an entry that the archive does
    // not list included, so that a host finds exactly this many in the tree.
    const std::size_t entries = counts.files + counts.directories;
    forget_all();
    if (outcome != refusal::none) {
        // The diagnostic pass adds its one bounded line on standard output;
        // its loss changes nothing, the sentence and the status stand.
        if (explain && outcome != refusal::usage) {
            static char line[max_explanation_bytes + 1];
            static_cast<void>(std::fwrite(line, 1, explain_refusal(outcome, why, line), stdout));
            static_cast<void>(std::fflush(stdout));
        }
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
