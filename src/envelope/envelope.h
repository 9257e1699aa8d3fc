// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// Judges the outer structure of the admitted snapshot before any byte is
// decompressed: the 7-Zip signature header and next-header checksum, or the
// RAR4 / RAR5 block walk. Reads only with read_exact_at, so the descriptor's
// file offset is not moved. False: refuse with the envelope sentence.
[[nodiscard]] bool check_envelope(int fd, std::uint64_t size);

// The two walks, called by check_envelope once the marker at offset 0 matched.
[[nodiscard]] bool walk_rar4(int fd, std::uint64_t size);
[[nodiscard]] bool walk_rar5(int fd, std::uint64_t size);
