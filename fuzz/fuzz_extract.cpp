// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The helper's run from the envelope check to the end of extraction, as the
// driver strings the phases together, on any snapshot, into a fresh staging
// directory below a private scratch directory. Whatever the outcome, nothing
// may appear in the scratch directory beside staging, and nothing below
// staging may be anything but a directory or a regular file.

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/read_exact.h"
#include "envelope/envelope.h"
#include "extract/extract.h"
#include "extract/registry.h"
#include "memory_file.h"
#include "sevenzip/sevenzip.h"

namespace {

constexpr unsigned char seven_signature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

const std::string& scratch()
{
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmora-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern;
    }();
    // Empty again after every input; removed when libFuzzer exits normally.
    static const int removed_at_exit = std::atexit([] { rmdir(path.c_str()); });
    (void)removed_at_exit;
    return path;
}

int remove_one(const char* path, const struct stat* status, int, FTW*)
{
    if (!S_ISDIR(status->st_mode) && !S_ISREG(status->st_mode))
        std::abort(); // a link, device or FIFO was created below staging
    return remove(path);
}

// The scratch directory must hold nothing but staging.
void check_scratch()
{
    DIR* listing = opendir(scratch().c_str());
    if (listing == nullptr)
        std::abort();
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0
            && std::strcmp(entry->d_name, "staging") != 0)
            std::abort();
    }
    closedir(listing);
}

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const unique_fd snapshot = memory_file(data, size);
    if (!snapshot.valid() || size == 0)
        return 0;
    const std::string staging = scratch() + "/staging";
    if (mkdir(staging.c_str(), 0700) != 0)
        std::abort();
    {
        const unique_fd staging_fd(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!staging_fd.valid())
            std::abort();
        forget_all();
        (void)run(snapshot.get(), size, staging_fd.get());
        forget_all();
    }
    check_scratch();
    if (nftw(staging.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0)
        std::abort();
    return 0;
}
