// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/limits.h"

// What the RAR walks learn about each file header that the archive reader
// does not act on: the CRC-32 of the file's unpacked bytes (RAR4 FILE_CRC;
// RAR5 Data CRC32 when its flag is set), the declared unpacked size, and
// whether the header calls the entry a directory. The walk of the snapshot
// fills them, one per file header in archive order; extraction reads them
// back for the entry of the same position, because libarchive 3.6.2 checks
// no CRC of stored RAR data and gives an entry whose Unix mode has no file
// type no type at all, whatever the header's directory flag says.

inline constexpr std::size_t max_file_checks = max_entries; // inclusive; the walks' file header limit

struct file_check {
    std::uint64_t unpacked_size = 0;
    std::uint32_t crc = 0;
    bool has_crc = false;
    // The header calls the entry a directory (RAR5 File flags 0x0001, RAR4's
    // directory dictionary value), whatever type its Unix mode has or lacks.
    bool directory = false;
};

// Process-wide, like the path registry: reset by each envelope check and
// filled by a RAR walk; 0 records for 7-Zip, whose reader checks its CRCs.
extern file_check file_checks[max_file_checks];
extern std::size_t file_check_count;
