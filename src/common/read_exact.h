// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

// Reads exactly n bytes (n > 0) at offset with pread, resuming after partial
// reads and retrying EINTR. End of file before n bytes, or any other error, is
// a failure. The descriptor's file offset is never moved, so the phases that
// inspect the snapshot leave it at 0 for the archive reader.
[[nodiscard]] bool read_exact_at(int fd, void* buffer, std::size_t n, std::uint64_t offset);
