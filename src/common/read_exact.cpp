// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "common/read_exact.h"

#include <cerrno>
#include <limits>
#include <sys/types.h>
#include <unistd.h>

// Loops on pread, moving both the buffer position and the file offset on by the bytes already
// received; after a failure the buffer may hold a partial prefix.
bool read_exact_at(int fd, void* buffer, std::size_t n, std::uint64_t offset)
{
    if (n == 0)
        return false;
    auto* cursor = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < n) {
        // pread takes a signed offset; refuse rather than wrap.
        constexpr std::uint64_t max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
        // Testing offset first keeps the unsigned subtraction from wrapping, so offset + done fits
        // off_t below.
        if (offset > max_offset || done > max_offset - offset)
            return false;
        const ssize_t got = pread(fd, cursor + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // At end of file done would stop growing and the loop would never finish.
        if (got == 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}
