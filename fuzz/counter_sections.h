// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

// The coverage counters of the whole program, as the linker lays them out:
// libFuzzer's 8-bit counters and, in a coverage build, clang's profile
// counters. Either is empty where the program has none. A target that runs
// its inputs in forked children hands a child's counters back through them.
struct counter_section {
    std::uint8_t* begin = nullptr;
    std::size_t bytes = 0;
};

[[nodiscard]] counter_section fuzzer_counters();
[[nodiscard]] counter_section profile_counters();
