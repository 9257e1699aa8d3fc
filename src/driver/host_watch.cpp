// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "driver/host_watch.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

bool die_with_host()
{
    const pid_t host = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return false;
    // Had the host died before the request, this process would already
    // belong to a reaper, and the signal would never come.
    return getppid() == host;
}
