// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// Narrows the process before anything else runs: umask 077, a UTF-8
// character-type locale, and address space, CPU time, file size, descriptor
// and core limits. All or nothing; false at the first failure.
[[nodiscard]] bool confine_process();

// Sets both soft and hard limit of resource to target, or to the current hard
// limit where that is lower. 0 on success, -1 when the limit cannot be read,
// otherwise the result of setrlimit.
[[nodiscard]] int limit_resource(int resource, std::uint64_t target);
