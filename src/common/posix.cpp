// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "common/posix.h"

#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace velmora::posix {

bool write_all(int fd, const void* data, std::size_t n)
{
    const auto* cursor = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t put = write(fd, cursor, n);
        if (put < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too: n would not shrink, so retrying could loop forever.
        if (put <= 0)
            return false;
        // If 4 of 10 bytes were taken, the next write starts at byte 4 with 6 left.
        cursor += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

directory_listing::directory_listing(unique_fd directory)
{
    if (!directory.valid()) {
        failed_ = true;
        return;
    }
    stream_ = fdopendir(directory.get());
    if (stream_ == nullptr) {
        failed_ = true;
        return; // directory closes it, keeping errno
    }
    // Released only after fdopendir succeeds; otherwise both directory and closedir would close
    // the same descriptor.
    static_cast<void>(directory.release()); // the stream owns it now
    rewinddir(stream_);
}

directory_listing::~directory_listing()
{
    if (stream_ != nullptr) {
        // closedir may change errno, which a caller may still want to read after a failed listing
        // is destroyed.
        const int saved = errno;
        closedir(stream_);
        errno = saved;
    }
}

bool directory_listing::next(const char*& name)
{
    if (stream_ == nullptr || failed_)
        return false;
    for (;;) {
        // readdir leaves errno alone at the end, so a stale value would look like an error.
        errno = 0;
        const dirent* entry = readdir(stream_);
        if (entry == nullptr) {
            failed_ = errno != 0;
            return false;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        name = entry->d_name;
        return true;
    }
}

int directory_listing::descriptor() const
{
    // Still owned by the stream: callers must not close it.
    return stream_ != nullptr ? dirfd(stream_) : -1;
}

} // namespace velmora::posix
