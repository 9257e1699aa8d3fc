// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Limits are process-wide and cannot be raised again once lowered, so every
// case runs in a child process and reports back through its exit status.

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/platform.h"
#include "driver/confine.h"
#include "support/child.h"
#include "support/sanitizer.h"

namespace {

// Keeps the compiler from dropping an allocation whose result is only tested.
void* volatile escape = nullptr;

[[nodiscard]] bool limit_is(int resource, rlim_t soft, rlim_t hard)
{
    rlimit now{};
    return getrlimit(static_cast<__rlimit_resource_t>(resource), &now) == 0 && now.rlim_cur == soft
        && now.rlim_max == hard;
}

struct limit_case {
    const char* name;
    int resource;
    rlim_t soft_before;
    rlim_t hard_before;   // RLIM_INFINITY for unlimited
    std::uint64_t target;
    rlim_t expected;      // both soft and hard afterwards

    friend void PrintTo(const limit_case& row, std::ostream* out) { *out << row.name; }
};

class LimitResource : public ::testing::TestWithParam<limit_case> {};

TEST_P(LimitResource, SetsSoftAndHardToTargetOrLowerHardLimit)
{
    const limit_case c = GetParam();
    const int result = in_child([&] {
        const rlimit before{c.soft_before, c.hard_before};
        if (setrlimit(static_cast<__rlimit_resource_t>(c.resource), &before) != 0)
            return 3; // cannot arrange the case (not root, or above the system maximum)
        if (limit_resource(c.resource, c.target) != 0)
            return 1;
        return limit_is(c.resource, c.expected, c.expected) ? 0 : 2;
    });
    if (result == 3)
        GTEST_SKIP() << "this process may not set the starting limits";
    EXPECT_EQ(result, 0);
}

constexpr rlim_t unlimited = RLIM_INFINITY;

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitResource,
    ::testing::Values(
        limit_case{"cpu_unlimited", RLIMIT_CPU, unlimited, unlimited, 20, 20},
        limit_case{"cpu_hard_10", RLIMIT_CPU, 10, 10, 20, 10},
        limit_case{"cpu_hard_equal", RLIMIT_CPU, 5, 20, 20, 20},
        limit_case{"files_hard_64", RLIMIT_NOFILE, 64, 64, 64, 64},
        limit_case{"files_hard_63", RLIMIT_NOFILE, 63, 63, 64, 63},
        limit_case{"files_soft_256_raised_hard", RLIMIT_NOFILE, 256, 4096, 64, 64},
        limit_case{"files_soft_32_hard_100", RLIMIT_NOFILE, 32, 100, 64, 64},
        limit_case{"fsize_hard_equal", RLIMIT_FSIZE, 272'629'760, 272'629'760, 272'629'760, 272'629'760},
        limit_case{"fsize_hard_one_less", RLIMIT_FSIZE, 272'629'759, 272'629'759, 272'629'760, 272'629'759},
        limit_case{"fsize_unlimited", RLIMIT_FSIZE, unlimited, unlimited, 272'629'760, 272'629'760},
        limit_case{"core_hard_unlimited", RLIMIT_CORE, unlimited, unlimited, 0, 0},
        limit_case{"core_hard_1m", RLIMIT_CORE, 1 << 20, 1 << 20, 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ConfineProcess, SetsMaskLimitsAndLocaleTogether)
{
    const int result = in_child([] {
        // Start from generous limits so the targets, not the old values, decide.
        const rlimit open{RLIM_INFINITY, RLIM_INFINITY};
        for (int resource : {RLIMIT_AS, RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_CORE})
            setrlimit(static_cast<__rlimit_resource_t>(resource), &open);
        std::uint64_t before = 0;
        if (!current_virtual_size(before) || !confine_process())
            return 1;
        if (!limit_is(RLIMIT_CPU, 20, 20) || !limit_is(RLIMIT_FSIZE, 272'629'760, 272'629'760)
            || !limit_is(RLIMIT_NOFILE, 64, 64) || !limit_is(RLIMIT_CORE, 0, 0))
            return 2;
        rlimit space{};
        getrlimit(RLIMIT_AS, &space);
        // The size is read inside confine_process, a little after `before`.
        constexpr std::uint64_t headroom = 402'653'184;
        if (space.rlim_cur != space.rlim_max || space.rlim_cur < before + headroom
            || space.rlim_cur > before + headroom + (16u << 20))
            return 3;
        const mode_t mask = umask(0);
        return mask == 077 ? 0 : 4;
    });
    EXPECT_EQ(result, 0);
}

TEST(ConfineProcess, AddressSpaceLimitIsReal)
{
#ifdef VELMORA_ASAN
    GTEST_SKIP() << "the sanitizer's allocator reserves more than the limit allows";
#endif
    const int result = in_child([] {
        if (!confine_process())
            return 1;
        // 512 MiB is more than the headroom: the allocation must fail, not abort.
        escape = std::malloc(512u << 20);
        return escape == nullptr ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
}

TEST(VirtualSize, GrowsWithAMapping)
{
    std::uint64_t before = 0;
    ASSERT_TRUE(current_virtual_size(before));
    EXPECT_GT(before, 0u);
    void* block = std::malloc(64u << 20); // large enough to get its own mapping
    ASSERT_NE(block, nullptr);
    std::uint64_t after = 0;
    ASSERT_TRUE(current_virtual_size(after));
    std::free(block);
    EXPECT_GE(after, before + (64u << 20));
}

} // namespace
