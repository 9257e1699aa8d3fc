// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fault.h"

inline constexpr std::size_t max_path_bytes = 4096;            // inclusive, before a directory's trailing '/' is removed
inline constexpr std::size_t path_buffer_bytes = max_path_bytes + 1;
inline constexpr std::size_t max_component_bytes = 255;        // inclusive
inline constexpr std::size_t max_components = 64;              // inclusive
inline constexpr std::size_t max_raw_name_bytes = 4096;        // inclusive

// Vets an entry's UTF-8 pathname as the archive reader reports it (may be
// null). On true, out (path_buffer_bytes) holds the accepted path: the same
// bytes with the one trailing '/' of a directory removed. On false, out is
// not to be used. Works on bytes; UTF-8 validity is left to remember().
[[nodiscard]] fault safe_path(const char* path, bool is_directory, char* out);

// The light test of a raw name field inside a RAR header: 1 to
// max_raw_name_bytes bytes, none of them NUL or backslash.
[[nodiscard]] fault safe_raw_name(const std::uint8_t* bytes, std::uint64_t length);
