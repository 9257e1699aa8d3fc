// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "common/file_checks.h"

file_check file_checks[max_file_checks];
std::size_t file_check_count = 0;
