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

// The constants are x^n mod P for the folding distances and P and its
// quotient for the reduction, bit-reflected, for P = 0x104C11DB7.
alignas(16) const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596}; // 512 bits: x^(512+32), x^(512-32)
alignas(16) const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e}; // 128 bits
alignas(16) const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
alignas(16) const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};

// Folds four 128-bit lanes x1..x4 (the bytes before buf) over the len bytes
// left at buf (a multiple of 16), four lanes at a time, then one lane, then
// reduces to 32 bits with a Barrett step.
VELMORA_CLMUL inline std::uint32_t finish(__m128i x1, __m128i x2, __m128i x3, __m128i x4, const std::uint8_t* buf,
                                          std::size_t len)
{
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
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

// The state (the CRC's complement) folded over len bytes (at least 64, a
// multiple of 16).
VELMORA_CLMUL std::uint32_t fold(std::uint32_t state, const std::uint8_t* buf, std::size_t len)
{
    const __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(state)));
    return finish(x1, load(buf + 0x10), load(buf + 0x20), load(buf + 0x30), buf + 64, len - 64);
}

#define VELMORA_CLMUL_WIDE __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

// Both 128-bit halves of acc moved 128 bits further by k, plus next.
VELMORA_CLMUL_WIDE inline __m256i fold_into_wide(__m256i acc, __m256i k, __m256i next)
{
    const __m256i low = _mm256_clmulepi64_epi128(acc, k, 0x00);
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(acc, k, 0x11), next), low);
}

VELMORA_CLMUL_WIDE inline __m256i load_wide(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The same with eight lanes in four 256-bit registers, 128 bytes a step, for
// len of at least 256: the lanes are folded pairwise down to the four of
// finish, 64 bytes apart. Twice fold's rate where the processor has the
// 256-bit carry-less multiply.
VELMORA_CLMUL_WIDE std::uint32_t fold_wide(std::uint32_t state, const std::uint8_t* buf, std::size_t len)
{
    // x^(1024+32), x^(1024-32) mod P in both halves: 128 bytes ahead.
    const __m256i k1024 = _mm256_setr_epi64x(0x01e88ef372, 0x014a7fe880, 0x01e88ef372, 0x014a7fe880);
    const __m256i k512 = _mm256_setr_epi64x(0x0154442bd4, 0x01c6e41596, 0x0154442bd4, 0x01c6e41596);
    __m256i y0 = _mm256_xor_si256(load_wide(buf), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(state))));
    __m256i y1 = load_wide(buf + 0x20);
    __m256i y2 = load_wide(buf + 0x40);
    __m256i y3 = load_wide(buf + 0x60);
    buf += 128;
    len -= 128;
    while (len >= 128) {
        y0 = fold_into_wide(y0, k1024, load_wide(buf + 0x00));
        y1 = fold_into_wide(y1, k1024, load_wide(buf + 0x20));
        y2 = fold_into_wide(y2, k1024, load_wide(buf + 0x40));
        y3 = fold_into_wide(y3, k1024, load_wide(buf + 0x60));
        buf += 128;
        len -= 128;
    }
    const __m256i a = fold_into_wide(y0, k512, y2);
    const __m256i b = fold_into_wide(y1, k512, y3);
    return finish(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1), _mm256_castsi256_si128(b),
                  _mm256_extracti128_si256(b, 1), buf, len);
}

[[nodiscard]] bool can_fold()
{
    static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return supported;
}

[[nodiscard]] bool can_fold_wide()
{
    static const bool supported = can_fold() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
    return supported;
}

#undef VELMORA_CLMUL_WIDE
#undef VELMORA_CLMUL

#endif

} // namespace

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t n)
{
#if defined(__x86_64__)
    if (n >= 64 && can_fold()) {
        const std::size_t folded = n & ~static_cast<std::size_t>(15);
        crc = folded >= 256 && can_fold_wide() ? ~fold_wide(~crc, data, folded) : ~fold(~crc, data, folded);
        data += folded;
        n -= folded;
    }
#endif
    if (n == 0)
        return crc;
    return static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
}
