// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// velmora-archive-helper: unpacks one untrusted 7-Zip, RAR or RAR5 archive
// into a new private staging directory, or refuses with one fixed sentence.
//
// The phases run in a fixed order and the first failure decides the sentence:
// the archive is judged completely (admission, envelope, names) before the
// staging directory is opened, and the staging directory completely before
// the archive reader is created.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/read_exact.h"
#include "common/sandbox.h"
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

constexpr std::uint64_t max_snapshot_size = 268'435'456; // inclusive
constexpr unsigned char seven_signature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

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

// A directory, not reached through a final link, owned by the real user,
// with exactly rwx for the owner under 0777, and empty.
[[nodiscard]] bool admit_staging(const char* path, unique_fd& staging)
{
    staging.reset(open(path, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!staging.valid())
        return false;
    struct stat status{};
    return fstat(staging.get(), &status) == 0
        && status.st_uid == getuid()
        && (status.st_mode & 0777) == 0700
        && empty_directory(staging.get());
}

[[nodiscard]] refusal run(int argc, char** argv, std::size_t& files, std::uint64_t& bytes)
{
    if (!confine_process())
        return refusal::limits;
    if (argc != 4 || std::strcmp(argv[1], "--extract") != 0)
        return refusal::usage;

    unique_fd snapshot;
    std::uint64_t snapshot_size = 0;
    if (!admit_snapshot(argv[2], snapshot, snapshot_size))
        return refusal::input;
    if (!check_envelope(snapshot.get(), snapshot_size))
        return refusal::envelope;

    std::uint64_t declared_files = 0;
    unsigned char prefix[sizeof seven_signature];
    if (!read_exact_at(snapshot.get(), prefix, sizeof prefix, 0))
        return refusal::names;
    if (std::memcmp(prefix, seven_signature, sizeof prefix) == 0
        && !seven_metadata(snapshot.get(), declared_files))
        return refusal::names;

    unique_fd staging;
    if (!admit_staging(argv[3], staging))
        return refusal::staging;
    // From here a decoder fault can touch nothing but the staging tree.
    // Without Landlock in the kernel the resource limits stand alone.
    if (restrict_to_staging(staging.get()) == sandbox_result::failed)
        return refusal::limits;

    return extract_archive(snapshot.get(), staging.get(), snapshot_size, declared_files, files, bytes);
}

} // namespace

int main(int argc, char** argv)
{
    // First of all, before anything is read: the helper dies with its host.
    if (!die_with_host())
        return host_gone_status;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    const refusal outcome = run(argc, argv, files, bytes);
    // Both descriptors are closed when run returns; the keys go last.
    const std::size_t entries = key_count;
    forget_all();
    if (outcome != refusal::none) {
        std::fprintf(stderr, "%s\n", refusal_sentence(outcome));
        return 2;
    }
    std::printf("{\"version\":1,\"entries\":%zu,\"files\":%zu,\"bytes\":%llu}\n", entries, files,
                static_cast<unsigned long long>(bytes));
    return 0;
}
