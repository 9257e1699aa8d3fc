// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Pieces of the host library that tests reach directly.

#include <chrono>

#include "host/host.h"

namespace velmora {

// The helper's CPU limit, as it sets it on itself; the soft and hard limits
// are equal, so the kernel ends a helper that reaches it with SIGKILL.
constexpr std::chrono::seconds helper_cpu_limit{20};

// What the death of the helper by signal means, given the CPU time it had
// used (user and system, from wait4): status::resource_limit for its own
// limits, status::crashed for anything else.
[[nodiscard]] status signal_outcome(int signal, std::chrono::microseconds cpu_time);

} // namespace velmora
