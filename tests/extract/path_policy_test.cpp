// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The path policy: one table of entry paths with the expected verdict and
// accepted form, and a check that the length search stops where it must.

#include "extract/path_policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// n components "c" joined by '/'.
std::string components(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += i == 0 ? "c" : "/c";
    return s;
}

// A path of exactly `bytes` bytes made of valid components of 200 bytes and a
// shorter last one (for the lengths used here the last one is never empty).
std::string path_of_length(std::size_t bytes)
{
    std::string s;
    while (s.size() < bytes) {
        if (!s.empty())
            s += '/';
        const std::size_t room = bytes - s.size();
        s.append(room < 200 ? room : 200, 'p');
    }
    return s;
}

struct path_case {
    const char* name;
    std::string path;
    bool is_directory;
    bool accepted;
    std::string expected; // the accepted form, when accepted
};

std::vector<path_case> path_cases()
{
    const std::string c255(max_component_bytes, 'x');
    const std::string c256(max_component_bytes + 1, 'x');
    const std::string p4096 = path_of_length(max_path_bytes);
    const std::string p4097 = path_of_length(max_path_bytes + 1);
    // A directory of 4,096 bytes whose last byte is the trailing '/'.
    const std::string d4096 = path_of_length(max_path_bytes - 1) + "/";
    return {
        {"plain file", "docs/a.txt", false, true, "docs/a.txt"},
        {"directory with slash", "docs/", true, true, "docs"},
        {"directory without slash", "docs", true, true, "docs"},
        {"file with trailing slash", "docs/", false, false, ""},
        {"directory with two slashes", "docs//", true, false, ""},
        {"lone slash directory", "/", true, false, ""},
        {"lone slash file", "/", false, false, ""},
        {"absolute", "/etc/passwd", false, false, ""},
        {"absolute directory", "/tmp/", true, false, ""},
        {"backslash", "a\\b", false, false, ""},
        {"backslash at end", "ab\\", false, false, ""},
        {"drive letter", "C:x", false, false, ""},
        {"colon inside", "a:b", false, false, ""},
        {"colon in directory", "a/b:", true, false, ""},
        {"dot alone", ".", false, false, ""},
        {"dot first", "./a", false, false, ""},
        {"dot inner", "a/./b", false, false, ""},
        {"dot last", "a/.", false, false, ""},
        {"dot directory with slash", "a/./", true, false, ""},
        {"dotdot alone", "..", false, false, ""},
        {"dotdot first", "../a", false, false, ""},
        {"dotdot inner", "a/../b", false, false, ""},
        {"dotdot last", "a/..", false, false, ""},
        {"dotdot directory with slash", "../", true, false, ""},
        {"three dots", "...", false, true, "..."},
        {"three dots inner", "a/.../b", false, true, "a/.../b"},
        {"leading dot", ".a", false, true, ".a"},
        {"dotdot prefix", "..a/b", false, true, "..a/b"},
        {"dots inside", "a..b", false, true, "a..b"},
        {"empty component", "a//b", false, false, ""},
        {"empty component in directory", "a//b/", true, false, ""},
        {"64 components", components(max_components), false, true, components(max_components)},
        {"65 components", components(max_components + 1), false, false, ""},
        {"64 components directory", components(max_components) + "/", true, true, components(max_components)},
        {"255 byte component", "a/" + c255, false, true, "a/" + c255},
        {"256 byte component", "a/" + c256, false, false, ""},
        {"256 byte first component", c256 + "/a", false, false, ""},
        {"4096 bytes", p4096, false, true, p4096},
        {"4097 bytes", p4097, false, false, ""},
        {"4096 bytes directory with slash", d4096, true, true, d4096.substr(0, d4096.size() - 1)},
        {"4097 bytes directory with slash", p4096 + "/", true, false, ""},
        {"empty", "", false, false, ""},
        {"empty directory", "", true, false, ""},
        {"non-ASCII bytes kept", "caf\xC3\xA9/\xFF", false, true, "caf\xC3\xA9/\xFF"},
    };
}

TEST(SafePath, Table)
{
    for (const path_case& c : path_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<char> out(path_buffer_bytes, '#');
        const bool got = safe_path(c.path.c_str(), c.is_directory, out.data());
        ASSERT_EQ(got, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(std::string(out.data()), c.expected);
        }
    }
}

TEST(SafePath, NullIsRefused)
{
    char out[path_buffer_bytes];
    EXPECT_FALSE(safe_path(nullptr, false, out));
    EXPECT_FALSE(safe_path(nullptr, true, out));
}

// The length search looks at the first path_buffer_bytes bytes and no more:
// an unterminated string placed against an inaccessible page is refused
// without a fault, and its terminated twin one byte shorter is accepted.
TEST(SafePath, ReadsAtMostOneByteBeyondTheLimit)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t data_pages = (path_buffer_bytes + page - 1) / page;
    const std::size_t total = (data_pages + 1) * page;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* base = static_cast<char*>(map);
    char* guard = base + data_pages * page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);

    char out[path_buffer_bytes];
    const std::string valid = path_of_length(max_path_bytes) + "q";
    char* unterminated = guard - path_buffer_bytes;
    std::memcpy(unterminated, valid.data(), path_buffer_bytes);
    EXPECT_FALSE(safe_path(unterminated, false, out));

    char* terminated = guard - path_buffer_bytes;
    std::memcpy(terminated, valid.data(), max_path_bytes);
    terminated[max_path_bytes] = '\0';
    EXPECT_TRUE(safe_path(terminated, false, out));
    EXPECT_EQ(std::strlen(out), max_path_bytes);

    munmap(map, total);
}

} // namespace
