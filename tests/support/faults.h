// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Test failures name a rule by its short name, not by its number.

#include <ostream>

#include "common/fault.h"

inline void PrintTo(fault_rule rule, std::ostream* out)
{
    *out << rule_name(rule);
}
