// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fault.h"
#include "common/refusal.h"

// The diagnostic pass (--explain): after a refusal, one line for a person
// saying which entry and which rule refused the archive. Standard output
// carries it in that mode only; the ordinary protocol never prints it.

inline constexpr std::size_t max_explanation_bytes = 1'024; // inclusive, the line with its newline

// A count for people: 1204 as "1,204".
std::size_t grouped_number(std::uint64_t value, char* out, std::size_t room);

// Writes the explanation of a refusal into out (max_explanation_bytes + 1
// bytes): one line with its newline, then a NUL. code is the refusing phase,
// why the rule that refused, with the entry it concerns and, for a registry
// conflict, the earlier entry; the names are those noted during the run.
// Returns the line's length, newline included (at most
// max_explanation_bytes).
std::size_t explain_refusal(refusal code, const fault& why, char* out);
