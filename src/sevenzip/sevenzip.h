// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "common/fault.h"

// The 7-Zip name audit: reads the snapshot's next header (decoding an encoded
// header through a synthetic one-entry archive), proves its names sound and
// stores the number of file records it declares. Positional reads only.
[[nodiscard]] fault seven_metadata(int fd, std::uint64_t& declared_files);
