// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include "common/refusal.h"

// The fixed sentence printed for a refusal; never carries a path, a name or
// an error number.
[[nodiscard]] const char* refusal_sentence(refusal code);
