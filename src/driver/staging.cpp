// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "driver/staging.h"

#include <unistd.h>

#include "common/posix.h"

bool empty_directory(int fd)
{
    // dup, since the confined process may not ask fcntl for a duplicate.
    directory_listing listing(unique_fd(dup(fd)));
    const char* name = nullptr;
    if (listing.next(name))
        return false;
    // A listing that failed proves nothing.
    return !listing.failed();
}
