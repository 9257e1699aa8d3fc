// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// A module that may use nothing, yet reaches into its sibling.
#pragma once
#include "upper/upper.h"
