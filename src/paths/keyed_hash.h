// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// SipHash with a secret 128-bit key, over a key's bytes and, along the way,
// over each of its prefixes: the registry looks up every '/'-prefix of a new
// key, and hashing each prefix from its first byte would cost the key's
// length times its depth. Here the 8-byte blocks are compressed once, and a
// prefix costs only its finalisation: O(L) for a key of L bytes and all its
// prefixes together.
//
// Without the secret an archive cannot choose names whose hashes meet, so
// the registry's probe runs stay as short as for any other names.

#include <cstddef>
#include <cstdint>

struct sip_key {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// Compression rounds per block and finalisation rounds: SipHash-c-d.
template <int compression_rounds, int finalisation_rounds>
class sip_hasher {
public:
    explicit sip_hasher(const sip_key& key)
        : v0(key.k0 ^ 0x736f'6d65'7073'6575), v1(key.k1 ^ 0x646f'7261'6e64'6f6d),
          v2(key.k0 ^ 0x6c79'6765'6e65'7261), v3(key.k1 ^ 0x7465'6462'7974'6573)
    {
    }

    // Appends one byte to the message.
    void add(std::uint8_t byte)
    {
        tail |= static_cast<std::uint64_t>(byte) << (8 * (length % 8));
        ++length;
        if (length % 8 == 0) {
            v3 ^= tail;
            for (int i = 0; i < compression_rounds; ++i)
                round();
            v0 ^= tail;
            tail = 0;
        }
    }

    // The hash of the bytes added so far; the hasher goes on unchanged.
    [[nodiscard]] std::uint64_t value() const
    {
        sip_hasher copy = *this;
        const std::uint64_t last = copy.tail | (static_cast<std::uint64_t>(copy.length & 0xFF) << 56);
        copy.v3 ^= last;
        for (int i = 0; i < compression_rounds; ++i)
            copy.round();
        copy.v0 ^= last;
        copy.v2 ^= 0xFF;
        for (int i = 0; i < finalisation_rounds; ++i)
            copy.round();
        return copy.v0 ^ copy.v1 ^ copy.v2 ^ copy.v3;
    }

private:
    static constexpr std::uint64_t rotate(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

    void round()
    {
        v0 += v1;
        v1 = rotate(v1, 13);
        v1 ^= v0;
        v0 = rotate(v0, 32);
        v2 += v3;
        v3 = rotate(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotate(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotate(v1, 17);
        v1 ^= v2;
        v2 = rotate(v2, 32);
    }

    std::uint64_t v0;
    std::uint64_t v1;
    std::uint64_t v2;
    std::uint64_t v3;
    std::uint64_t tail = 0;   // the bytes of the block not yet compressed
    std::size_t length = 0;   // bytes added
};

// The registry's hash: SipHash-1-3, the variant made for hash tables.
using registry_hasher = sip_hasher<1, 3>;
