// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fault.h"
#include "common/limits.h"

// max_path_bytes, max_component_bytes and max_components: common/limits.h.
inline constexpr std::size_t path_buffer_bytes = max_path_bytes + 1;

// Vets an entry's UTF-8 pathname as the archive reader reports it (may be
// null). When it passes, out (path_buffer_bytes) holds the accepted path: the same
// bytes with the one trailing '/' of a directory removed. On a fault, out is
// not to be used. Works on bytes; UTF-8 validity is left to remember().
[[nodiscard]] fault safe_path(const char* path, bool is_directory, char* out);
