// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// A module that may use lower.
#pragma once
#include "lower/lower.h"
