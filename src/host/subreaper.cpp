// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "host/subreaper.h"

#include <cerrno>
#include <sys/prctl.h>

namespace velmora {

subreaper_scope::subreaper_scope() noexcept
{
    int before = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &before, 0, 0, 0) != 0)
        return;
    was_subreaper_ = before != 0;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return;
    engaged_ = true;
}

subreaper_scope::~subreaper_scope()
{
    if (engaged_ && !was_subreaper_) {
        const int saved = errno;
        (void)prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        errno = saved;
    }
}

} // namespace velmora
