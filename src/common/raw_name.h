// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/limits.h"

// A raw name field is the entry's path as the archive stores it, so it is
// held to the path's own length.
inline constexpr std::size_t max_raw_name_bytes = max_path_bytes; // inclusive

// The light test of a raw name field inside a RAR header: 1 to
// max_raw_name_bytes bytes, none of them NUL or backslash.
[[nodiscard]] bool safe_raw_name(const std::uint8_t* bytes, std::uint64_t length);
