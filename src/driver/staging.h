// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// True when the open directory fd holds nothing but "." and "..". fd stays
// open and usable; a directory that cannot be listed is not empty.
[[nodiscard]] bool empty_directory(int fd);
