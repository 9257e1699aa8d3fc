// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The registry's keyed hash: SipHash as its authors define it (their test
// vectors, for SipHash-2-4 with the key 00..0f over the messages 00..n-1),
// and the prefix values taken along the way equal to hashing each prefix
// afresh.

#include "paths/keyed_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const sip_key reference_key{0x0706'0504'0302'0100, 0x0F0E'0D0C'0B0A'0908};

template <class hasher>
std::uint64_t hash_of(const sip_key& key, const std::string& bytes)
{
    hasher h(key);
    for (const char c : bytes)
        h.add(static_cast<std::uint8_t>(c));
    return h.value();
}

std::string counting(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>(i);
    return s;
}

TEST(KeyedHash, SipHash24ReferenceVectors)
{
    struct row {
        std::size_t length;
        std::uint64_t value;
    };
    const std::vector<row> rows = {
        {0, 0x726f'db47'dd0e'0e31},
        {1, 0x74f8'39c5'93dc'67fd},
        {8, 0x93f5'f579'9a93'2462},
        {15, 0xa129'ca61'49be'45e5},
    };
    for (const row& r : rows)
        EXPECT_EQ((hash_of<sip_hasher<2, 4>>(reference_key, counting(r.length))), r.value) << r.length;
}

TEST(KeyedHash, PrefixValuesEqualFreshHashes)
{
    const std::string key = "Project_7/src/module_3/detail/impl_2/a-longer-component-than-a-block.cpp";
    registry_hasher along(reference_key);
    for (std::size_t i = 0; i <= key.size(); ++i) {
        EXPECT_EQ(along.value(), hash_of<registry_hasher>(reference_key, key.substr(0, i))) << i;
        if (i < key.size())
            along.add(static_cast<std::uint8_t>(key[i]));
    }
}

TEST(KeyedHash, TheSecretChangesEveryHash)
{
    const sip_key other{reference_key.k0 ^ 1, reference_key.k1};
    for (std::size_t n = 0; n < 20; ++n)
        EXPECT_NE(hash_of<registry_hasher>(reference_key, counting(n)), hash_of<registry_hasher>(other, counting(n))) << n;
}

} // namespace
