// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// The Landlock rules of restrict_to_staging for one ABI version; apart from
// the system calls so that tests can hold every version against its rights.
struct landlock_rules {
    std::uint64_t handled_fs = 0;  // denied everywhere unless a rule grants it
    std::uint64_t granted_fs = 0;  // granted beneath the staging directory
    std::uint64_t handled_net = 0; // denied for every port
    std::uint64_t scoped = 0;      // IPC kept inside the process's domain
};

// abi is what the kernel reports, at least 1. A version above the newest one
// known here gets that newest version's rules: the kernel accepts them, and
// rights added later are unknown to this build.
[[nodiscard]] landlock_rules landlock_rules_for(int abi);
