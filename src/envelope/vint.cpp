// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "envelope/envelope_internal.h"

bool vint(std::span<const std::uint8_t> bytes, std::size_t& position, std::uint64_t& value)
{
    // Nine bytes of seven bits give bits 0 to 62; a tenth supplies bit 63 only,
    // so no shift reaches 64 and no encoding can describe more than 64 bits.
    constexpr unsigned full_groups = 9;
    const std::size_t limit = bytes.size();
    if (position >= limit)
        return false;
    std::uint64_t result = 0;
    for (unsigned k = 0; k < full_groups; ++k) {
        const std::uint8_t byte = bytes[position];
        ++position;
        result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
        if ((byte & 0x80) == 0) {
            value = result;
            return true;
        }
        if (position >= limit)
            return false;
    }
    const std::uint8_t last = bytes[position];
    ++position;
    if (last > 1)
        return false;
    value = result | (static_cast<std::uint64_t>(last) << 63);
    return true;
}
