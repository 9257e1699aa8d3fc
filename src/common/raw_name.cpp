// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "common/raw_name.h"

#include <cstring>

bool safe_raw_name(const std::uint8_t* bytes, std::uint64_t length)
{
    // Only what must never reach the reader's own name handling is refused
    // here; every path is vetted in full when the entry is read.
    if (length == 0 || length > max_raw_name_bytes)
        return false;
    const auto n = static_cast<std::size_t>(length);
    return std::memchr(bytes, '\0', n) == nullptr && std::memchr(bytes, '\\', n) == nullptr;
}
