// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Pieces of the host library that tests reach directly.

#include <cerrno>
#include <chrono>
#include <unistd.h>

#include "common/unique_fd.h"
#include "host/host.h"

namespace velmora {

// The helper's CPU limit, as it sets it on itself; the soft and hard limits
// are equal, so the kernel ends a helper that reaches it with SIGKILL.
constexpr std::chrono::seconds helper_cpu_limit{20};

// What the death of the helper by signal means, given the CPU time it had
// used (user and system, from wait4): status::resource_limit for its own
// limits, status::crashed for anything else.
[[nodiscard]] status signal_outcome(int signal, std::chrono::microseconds cpu_time);

// A descriptor closed when it goes out of scope: the helper's own type
// (common/unique_fd.h), which keeps errno when it closes.
using fd_guard = unique_fd;


// Opens name below parent, a work directory just made with mkdirat, and
// holds it in work. Between mkdirat and the open, anyone who may write to
// parent can rename it away and put another in its place; so what was opened
// must be a directory (no final link followed) of this user's (the effective
// user) with nothing in it yet (link count 2), and it is made exactly 0700
// (no set-group-ID bit inherited from parent, nothing the umask added)
// before anything goes in. False with errno EEXIST when it is not the
// directory just made; work is then closed.
[[nodiscard]] bool open_work_directory(int parent, const char* name, fd_guard& work);

} // namespace velmora
