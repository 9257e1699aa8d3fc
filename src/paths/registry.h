// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fault.h"
#include "common/limits.h"

inline constexpr std::size_t max_keys = max_entries;         // inclusive
inline constexpr std::uint64_t max_key_budget = 4'194'304;   // inclusive: sum of (key length + 1)

// The path registry: every accepted entry path in folded form, in the order
// recorded. Process-wide; slots 0 to key_count - 1 are valid.
extern std::size_t key_count;
extern char* keys[max_keys];
extern std::uint64_t metadata;             // sum of (length + 1) over the keys
extern unsigned char directories[max_keys]; // 1 for a directory entry, 0 for a file

// Folds path (accepted by safe_path, unfolded) and records it unless it
// collides with a recorded key: the same key, a path below a recorded file, or
// a file where a recorded path needs a directory. A fault leaves the registry
// unchanged: invalid UTF-8, a folded key over 4,096 bytes, the key capacity,
// the byte budget, a conflict (earlier is the slot of the recorded key it
// conflicts with; slots count the paths recorded, from 0), or exhausted memory.
[[nodiscard]] fault remember(const char* path, bool is_directory);

// Draws the secret key of the registry's hash from the system's random
// source, once per process; later calls do nothing. The driver calls it
// before it confines the process; remember calls it itself when nobody did.
// False when no random bytes could be had.
[[nodiscard]] bool seed_registry();

// Frees every key and empties the registry (the secret stays).
void forget_all();
