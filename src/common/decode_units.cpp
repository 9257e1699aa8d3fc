// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "common/decode_units.h"

// Defines the one shared unit table and its reset.
decode_units independent_units;

void forget_decode_units()
{
    independent_units.independent = false;
    // A count of 0 voids unit_of's rows, which keep their old values.
    independent_units.entry_count = 0;
    independent_units.unit_count = 0;
    independent_units.decoder_bytes = 0;
}
