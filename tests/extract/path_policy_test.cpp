// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The path policy: one table of entry paths with the rule expected to refuse
// each (none: accepted) and the accepted form, and a check that the length search stops where it must.

#include "paths/path_policy.h"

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
    fault_rule refused_by; // none when accepted
    std::string expected;  // the accepted form, when accepted
};

using enum fault_rule;

std::vector<path_case> path_cases()
{
    const std::string c255(max_component_bytes, 'x');
    const std::string c256(max_component_bytes + 1, 'x');
    const std::string p4096 = path_of_length(max_path_bytes);
    const std::string p4097 = path_of_length(max_path_bytes + 1);
    // A directory of 4,096 bytes whose last byte is the trailing '/'.
    const std::string d4096 = path_of_length(max_path_bytes - 1) + "/";
    return {
        {"plain file", "docs/a.txt", false, none, "docs/a.txt"},
        {"directory with slash", "docs/", true, none, "docs"},
        {"directory without slash", "docs", true, none, "docs"},
        {"file with trailing slash", "docs/", false, path_trailing_slash, ""},
        {"directory with two slashes", "docs//", true, path_trailing_slash, ""},
        {"lone slash directory", "/", true, path_absolute, ""},
        {"lone slash file", "/", false, path_absolute, ""},
        {"absolute", "/etc/passwd", false, path_absolute, ""},
        {"absolute directory", "/tmp/", true, path_absolute, ""},
        {"backslash", "a\\b", false, path_separator, ""},
        {"backslash at end", "ab\\", false, path_separator, ""},
        {"drive letter", "C:x", false, path_separator, ""},
        {"colon inside", "a:b", false, path_separator, ""},
        {"colon in directory", "a/b:", true, path_separator, ""},
        {"dot alone", ".", false, path_dot, ""},
        {"dot first", "./a", false, path_dot, ""},
        {"dot inner", "a/./b", false, path_dot, ""},
        {"dot last", "a/.", false, path_dot, ""},
        {"dot directory with slash", "a/./", true, path_dot, ""},
        {"dotdot alone", "..", false, path_dot, ""},
        {"dotdot first", "../a", false, path_dot, ""},
        {"dotdot inner", "a/../b", false, path_dot, ""},
        {"dotdot last", "a/..", false, path_dot, ""},
        {"dotdot directory with slash", "../", true, path_dot, ""},
        {"three dots", "...", false, none, "..."},
        {"three dots inner", "a/.../b", false, none, "a/.../b"},
        {"leading dot", ".a", false, none, ".a"},
        {"dotdot prefix", "..a/b", false, none, "..a/b"},
        {"dots inside", "a..b", false, none, "a..b"},
        {"empty component", "a//b", false, path_empty_component, ""},
        {"empty component in directory", "a//b/", true, path_empty_component, ""},
        {"64 components", components(max_components), false, none, components(max_components)},
        {"65 components", components(max_components + 1), false, path_components, ""},
        {"64 components directory", components(max_components) + "/", true, none, components(max_components)},
        {"255 byte component", "a/" + c255, false, none, "a/" + c255},
        {"256 byte component", "a/" + c256, false, path_long_component, ""},
        {"256 byte first component", c256 + "/a", false, path_long_component, ""},
        {"4096 bytes", p4096, false, none, p4096},
        {"4097 bytes", p4097, false, path_length, ""},
        {"4096 bytes directory with slash", d4096, true, none, d4096.substr(0, d4096.size() - 1)},
        {"4097 bytes directory with slash", p4096 + "/", true, path_length, ""},
        {"empty", "", false, path_length, ""},
        {"empty directory", "", true, path_length, ""},
        {"non-ASCII bytes kept", "caf\xC3\xA9/\xFF", false, none, "caf\xC3\xA9/\xFF"},
    };
}

TEST(SafePath, Table)
{
    for (const path_case& c : path_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<char> out(path_buffer_bytes, '#');
        const fault got = safe_path(c.path.c_str(), c.is_directory, out.data());
        ASSERT_EQ(rule_name(got.rule), rule_name(c.refused_by));
        if (c.refused_by == none) {
            EXPECT_EQ(std::string(out.data()), c.expected);
        }
    }
}

TEST(SafePath, NullIsRefused)
{
    char out[path_buffer_bytes];
    EXPECT_EQ(safe_path(nullptr, false, out).rule, fault_rule::path_null);
    EXPECT_EQ(safe_path(nullptr, true, out).rule, fault_rule::path_null);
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
    EXPECT_EQ(safe_path(unterminated, false, out).rule, fault_rule::path_length);

    char* terminated = guard - path_buffer_bytes;
    std::memcpy(terminated, valid.data(), max_path_bytes);
    terminated[max_path_bytes] = '\0';
    EXPECT_TRUE(safe_path(terminated, false, out));
    EXPECT_EQ(std::strlen(out), max_path_bytes);

    munmap(map, total);
}

} // namespace
