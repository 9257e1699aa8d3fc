// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/limits.h"

// What the RAR walks learn about each file header that the archive reader
// does not act on: the CRC-32 of the file's unpacked bytes (RAR4 FILE_CRC;
// RAR5 Data CRC32 when its flag is set) and the declared unpacked size. The
// walk of the snapshot fills them, one per file header in archive order;
// extraction reads them back for the entry of the same position, because
// libarchive 3.6.2 checks no CRC of stored RAR data.

inline constexpr std::size_t max_file_checks = max_entries; // inclusive; the walks' file header limit

struct file_check {
    std::uint64_t unpacked_size = 0;
    std::uint32_t crc = 0;
    bool has_crc = false;
};

// Process-wide, like the path registry: reset by each envelope check and
// filled by a RAR walk; 0 records for 7-Zip, whose reader checks its CRCs.
extern file_check file_checks[max_file_checks];
extern std::size_t file_check_count;
