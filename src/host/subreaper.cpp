// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "host/subreaper.h"

#include <cerrno>
#include <mutex>
#include <sys/prctl.h>

namespace velmora {

namespace {

// The setting is the process's, and runs on several threads overlap: the
// first run to begin reads and sets it, the last to end gives the caller's
// back, so no run loses its reaper while another is still under way.
std::mutex scope_mutex;
unsigned runs_under_way = 0;
bool caller_was_subreaper = false;

} // namespace

subreaper_scope::subreaper_scope() noexcept
{
    const std::lock_guard<std::mutex> lock(scope_mutex);
    if (runs_under_way == 0) {
        int before = 0;
        if (prctl(PR_GET_CHILD_SUBREAPER, &before, 0, 0, 0) != 0)
            return;
        if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
            return;
        caller_was_subreaper = before != 0;
    }
    ++runs_under_way;
    engaged_ = true;
}

subreaper_scope::~subreaper_scope()
{
    if (!engaged_)
        return;
    const std::lock_guard<std::mutex> lock(scope_mutex);
    if (--runs_under_way == 0 && !caller_was_subreaper) {
        const int saved = errno;
        (void)prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        errno = saved;
    }
}

} // namespace velmora
