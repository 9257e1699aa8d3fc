// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "common/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)

#define VELMORA_CLMUL __attribute__((target("pclmul,sse4.1")))

VELMORA_CLMUL inline __m128i load(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// acc moved 128 bits further by the constants k, plus next.
VELMORA_CLMUL inline __m128i fold_into(__m128i acc, __m128i k, __m128i next)
{
    const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), next), low);
}

// Folds len bytes (at least 64, a multiple of 16) into the running state
// (the CRC's complement), four 128-bit lanes at a time, then one lane, then
// reduces to 32 bits with a Barrett step. The constants are x^n mod P for the
// folding distances and P and its quotient for the reduction, bit-reflected,
// for P = 0x104C11DB7.
VELMORA_CLMUL std::uint32_t fold(std::uint32_t state, const std::uint8_t* buf, std::size_t len)
{
    alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};

    __m128i x1 = load(buf + 0x00);
    __m128i x2 = load(buf + 0x10);
    __m128i x3 = load(buf + 0x20);
    __m128i x4 = load(buf + 0x30);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    buf += 64;
    len -= 64;
    while (len >= 64) {
        x1 = fold_into(x1, x0, load(buf + 0x00));
        x2 = fold_into(x2, x0, load(buf + 0x10));
        x3 = fold_into(x3, x0, load(buf + 0x20));
        x4 = fold_into(x4, x0, load(buf + 0x30));
        buf += 64;
        len -= 64;
    }

    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold_into(x1, x0, x2);
    x1 = fold_into(x1, x0, x3);
    x1 = fold_into(x1, x0, x4);
    while (len >= 16) {
        x1 = fold_into(x1, x0, load(buf));
        buf += 16;
        len -= 16;
    }

    // 128 bits to 64, then to 32 by Barrett reduction.
    __m128i x2r = _mm_clmulepi64_si128(x1, x0, 0x10);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2r = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), x0, 0x00), x2r);
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), x0, 0x10);
    x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, low32), x0, 0x00);
    x1 = _mm_xor_si128(x1, x2r);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

[[nodiscard]] bool can_fold()
{
    static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return supported;
}

#undef VELMORA_CLMUL

#endif

} // namespace

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t n)
{
#if defined(__x86_64__)
    if (n >= 64 && can_fold()) {
        const std::size_t folded = n & ~static_cast<std::size_t>(15);
        crc = ~fold(~crc, data, folded);
        data += folded;
        n -= folded;
    }
#endif
    if (n == 0)
        return crc;
    return static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
}
