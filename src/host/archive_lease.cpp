// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "host/archive_lease.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {

bool take_read_lease(int fd)
{
    // Forked, the child only calls fcntl and _exit, which is safe whatever
    // the caller's other threads held. The lease belongs to the open
    // description the two processes share and outlives the child.
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
        _exit(fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : 1);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_lease_held(fd);
}

bool read_lease_held(int fd)
{
    // A lease being broken answers the type it is to become.
    return fcntl(fd, F_GETLEASE) == F_RDLCK;
}

} // namespace velmora
