// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// A snapshot held in memory: the parsers under test read through a file
// descriptor with pread, so the input is put behind an anonymous memory file.

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include "common/unique_fd.h"

// A descriptor on a new memory file holding exactly data[0..size), at offset
// 0, or an invalid one when the file cannot be made.
inline unique_fd memory_file(const std::uint8_t* data, std::size_t size)
{
    unique_fd fd(memfd_create("velmora-fuzz", MFD_CLOEXEC));
    if (!fd.valid())
        return fd;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd.get(), data + done, size - done);
        if (put <= 0)
            return unique_fd();
        done += static_cast<std::size_t>(put);
    }
    if (lseek(fd.get(), 0, SEEK_SET) != 0)
        return unique_fd();
    return fd;
}
