// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "envelope/envelope_internal.h"

bool vint(std::span<const std::uint8_t> bytes, std::size_t& position, std::uint64_t& value)
{
    // libarchive 3.6.2 reads at most max_vint_bytes bytes of a vint and, when
    // all of them continue, takes one more as consumed without reading it; a
    // longer encoding would put the two readers at different positions for
    // every field after it. Eight groups of seven bits give values below
    // 2^56, beyond every size this walk admits.
    const std::size_t limit = bytes.size();
    std::uint64_t result = 0;
    for (unsigned k = 0; k < max_vint_bytes; ++k) {
        if (position >= limit)
            return false;
        const std::uint8_t byte = bytes[position];
        ++position;
        result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
        if ((byte & 0x80) == 0) {
            value = result;
            return true;
        }
    }
    return false;
}
