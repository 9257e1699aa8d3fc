// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "common/fault.h"

// Judges the outer structure of the admitted snapshot before any byte is
// decompressed: the 7-Zip signature header and next-header checksum, or the
// RAR4 / RAR5 block walk. Reads only with read_exact_at, so the descriptor's
// file offset is not moved. A fault: refuse with the envelope sentence.
[[nodiscard]] fault check_envelope(int fd, std::uint64_t size);
