// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

// Built programs.
inline const char* extract_program() { return VELMORA_EXTRACT_PATH; }
inline const char* real_helper() { return VELMORA_REAL_HELPER_PATH; }
inline const char* fake_helper() { return VELMORA_FAKE_HELPER_PATH; }

// Names directly below a directory, sorted; "." and ".." left out.
std::vector<std::string> names_in(const std::string& directory);
