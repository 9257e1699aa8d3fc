// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/limits.h"

// Which entries' data can be decoded apart from the others'. A unit is a
// stretch of packed data that a reader decodes from its own start, needing
// nothing decoded before it: a 7-Zip folder. When every unit of an archive
// holds the data of one entry, and nothing else, the header audit records
// for each entry (in the order the archive reader yields them) its unit, so
// that several readers can decode different units at once; it also records
// the most memory a unit's coders declare (dictionaries, model sizes).
// Process-wide, like the RAR walks' file checks: cleared by each envelope
// check and filled by the audit. The table only decides which reader decodes
// an entry, never what is accepted: a reader that decodes an entry another
// way than the table expects yields the same bytes, only slower. That holds
// only where a reader that starts at a unit reads it as libarchive's one
// reader does after the units before it; an archive where it does not (a
// folder that declares an unpack size of 0) is not recorded at all.
inline constexpr std::uint32_t no_unit = 0xFFFF'FFFFu;

struct decode_units {
    bool independent = false;        // every unit is one entry's data
    std::size_t entry_count = 0;     // entries with a row in unit_of
    std::size_t unit_count = 0;
    std::uint64_t decoder_bytes = 0; // the largest memory a unit's coders declare
    std::uint32_t unit_of[max_entries]; // the entry's unit, or no_unit (no data)
};

extern decode_units independent_units;

// Leaves no unit recorded.
void forget_decode_units();
