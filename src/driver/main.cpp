// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// velmora-archive-helper: unpacks one untrusted 7-Zip, RAR or RAR5 archive
// into a new private staging directory, or refuses with one fixed sentence.
//
// The phases run in a fixed order and the first failure decides the sentence:
// the archive is judged completely (admission, envelope, names) before the
// staging directory is judged, and the staging directory completely before
// the archive reader is created. The kernel confinement is in force before
// the first byte of the archive is parsed: staging is opened, unjudged, only
// so that the confinement can name it.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/limits.h"
#include "common/read_exact.h"
#include "common/sandbox.h"
#include "common/signatures.h"
#include "common/unique_fd.h"
#include "driver/confine.h"
#include "driver/host_watch.h"
#include "driver/messages.h"
#include "driver/staging.h"
#include "envelope/envelope.h"
#include "extract/extract.h"
#include "extract/registry.h"
#include "sevenzip/sevenzip.h"

namespace {

constexpr std::uint64_t max_snapshot_size = max_snapshot_bytes; // inclusive

// The exit status of a run whose summary line could not be written in full
// (standard output full, closed or failing). Neither success nor a refusal:
// the protocol has no sentence for it, and the host sees no summary.
constexpr int summary_lost_status = 4;

// A regular file of 1 to max_snapshot_size bytes, opened without following a
// final link and without waiting on a FIFO.
[[nodiscard]] bool admit_snapshot(const char* path, unique_fd& snapshot, std::uint64_t& size)
{
    snapshot.reset(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!snapshot.valid())
        return false;
    struct stat status{};
    if (fstat(snapshot.get(), &status) != 0 || (status.st_mode & S_IFMT) != S_IFREG)
        return false;
    // One unsigned comparison: 0 wraps to the largest value and is refused.
    const std::uint64_t bytes = static_cast<std::uint64_t>(status.st_size);
    if (bytes - 1 > max_snapshot_size - 1)
        return false;
    size = bytes;
    return true;
}

// Opens the staging path as the directory the confinement will name, and
// judges nothing yet: a missing or unsuitable staging directory is refused
// in its own phase, after the archive.
[[nodiscard]] unique_fd open_staging(const char* path)
{
    return unique_fd(open(path, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
}

// The directory opened by open_staging: it was not reached through a final
// link, is owned by the real user, has exactly rwx for the owner under 0777,
// and is empty.
[[nodiscard]] bool admit_staging(const unique_fd& staging)
{
    if (!staging.valid())
        return false;
    struct stat status{};
    return fstat(staging.get(), &status) == 0
        && status.st_uid == getuid()
        && (status.st_mode & 0777) == 0700
        && empty_directory(staging.get());
}

// The phases in order. On a refusal of the archive, why holds the rule that
// refused it; it is never printed, only the phase's sentence is.
[[nodiscard]] refusal run(int argc, char** argv, std::size_t& files, std::uint64_t& bytes, fault& why)
{
    if (!confine_process())
        return refusal::limits;
    // Under the limits just set and before anything narrows what the process
    // may ask the kernel: the release, the file data the system has not yet
    // written, and the descriptors left free.
    prepare_extraction();
    if (argc != 4 || std::strcmp(argv[1], "--extract") != 0)
        return refusal::usage;
    // The registry's secret hash key, drawn while the process may still ask.
    if (!seed_registry())
        return refusal::limits;

    unique_fd snapshot;
    std::uint64_t snapshot_size = 0;
    if (!admit_snapshot(argv[2], snapshot, snapshot_size))
        return refusal::input;

    // From here a decoder taken over by the archive can read only the two
    // descriptors, create and fill entries below staging, and make none of
    // the kernel calls outside the allowlist. Without staging the process
    // keeps no file-system right at all, and the staging phase refuses.
    // Without Landlock in the kernel the filter and the limits stand alone.
    const unique_fd staging = open_staging(argv[3]);
    // Standard output gets its buffer now: the C library would otherwise ask
    // the kernel whether it is a terminal at the first printf, which the
    // filter refuses.
    static char summary_buffer[BUFSIZ];
    std::setvbuf(stdout, summary_buffer, _IOFBF, sizeof summary_buffer);
    if (!confine_to_staging(staging.get()))
        return refusal::limits;

    why = check_envelope(snapshot.get(), snapshot_size);
    if (!why)
        return refusal::envelope;

    std::uint64_t declared_files = 0;
    unsigned char prefix[sizeof seven_signature];
    if (!read_exact_at(snapshot.get(), prefix, sizeof prefix, 0)) {
        why = refuse(fault_rule::seven_read);
        return refusal::names;
    }
    if (std::memcmp(prefix, seven_signature, sizeof prefix) == 0) {
        why = seven_metadata(snapshot.get(), declared_files);
        if (!why)
            return refusal::names;
    }

    if (!admit_staging(staging))
        return refusal::staging;

    return extract_archive(snapshot.get(), staging.get(), snapshot_size, declared_files, files, bytes, why);
}

} // namespace

int main(int argc, char** argv)
{
    // First of all, before anything is read: the helper dies with its host.
    if (!die_with_host())
        return host_gone_status;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    // Which rule refused stays inside the program: the sentence names only the phase.
    fault why = passed;
    const refusal outcome = run(argc, argv, files, bytes, why);
    // Both descriptors are closed when run returns; the keys go last.
    const std::size_t entries = key_count;
    forget_all();
    if (outcome != refusal::none) {
        std::fprintf(stderr, "%s\n", refusal_sentence(outcome));
        return 2;
    }
    // The line is buffered whole; the flush is where a full or broken
    // standard output shows, and a lost summary is never reported as success.
    if (std::printf("{\"version\":1,\"entries\":%zu,\"files\":%zu,\"bytes\":%llu}\n", entries, files,
                    static_cast<unsigned long long>(bytes))
            < 0
        || std::fflush(stdout) != 0)
        return summary_lost_status;
    return 0;
}
