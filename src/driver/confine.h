// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// The process limits that bound what one archive may cost.
inline constexpr std::uint64_t address_space_headroom = 402'653'184; // 384 MiB beyond the size at start
inline constexpr std::uint64_t cpu_seconds = 20;
inline constexpr std::uint64_t max_descriptors = 64;

// The character-type locale the run converts names under: en_US.UTF-8, else
// C.UTF-8, else the one in force.
void use_utf8_ctype();

// Narrows the process before anything else runs: umask 077, a UTF-8
// character-type locale, and address space, CPU time, file size, descriptor
// and core limits. All or nothing; false at the first failure.
[[nodiscard]] bool confine_process();

// Sets both soft and hard limit of resource to target, or to the current hard
// limit where that is lower. 0 on success, -1 when the limit cannot be read,
// otherwise the result of setrlimit.
[[nodiscard]] int limit_resource(int resource, std::uint64_t target);
