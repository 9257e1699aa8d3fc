// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "driver/staging.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

bool empty_directory(int fd)
{
    const int copy = dup(fd);
    if (copy < 0)
        return false;
    DIR* stream = fdopendir(copy);
    if (stream == nullptr) {
        close(copy);
        return false;
    }
    // The duplicate shares its file offset with fd: list from the start
    // whatever an earlier listing left behind.
    rewinddir(stream);
    bool empty = true;
    for (;;) {
        // readdir answers null both at the end and on an error; only errno
        // tells them apart, and a listing that failed proves nothing.
        errno = 0;
        const dirent* entry = readdir(stream);
        if (entry == nullptr) {
            if (errno != 0)
                empty = false;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        empty = false;
        break;
    }
    closedir(stream);
    return empty;
}
