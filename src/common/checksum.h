// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

// Fuzz builds may skip every checksum comparison (preset fuzz-nocrc): a
// fuzzer that cannot forge a CRC never gets past the first mutated header to
// the rules behind it. An attacker forges CRCs at will, so nothing the
// fuzzer then reaches is out of an attacker's reach either. The helper
// itself is never built this way: the define is refused outside a fuzz
// build, and the unit tests, which no fuzz build compiles, assert it is off.
#ifdef VELMORA_FUZZ_NO_CHECKSUMS
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#error "VELMORA_FUZZ_NO_CHECKSUMS is for fuzz builds only"
#endif
inline constexpr bool checksums_skipped = true;
#else
inline constexpr bool checksums_skipped = false;
#endif

// The one comparison of a checksum stored in an archive (expected) with the
// one computed over the bytes it covers (actual). RAR4's 16-bit header CRC is
// compared as a widened value.
[[nodiscard]] constexpr bool checksum_matches(std::uint32_t expected, std::uint32_t actual)
{
    return checksums_skipped || expected == actual;
}
