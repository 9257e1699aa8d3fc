// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Compiled without coverage instrumentation (fuzz/CMakeLists.txt): the
// coverage passes declare the bounds of their sections in every unit they
// instrument, and a declaration of the same names beside theirs would be
// renamed apart from the linker's symbols.
#include "counter_sections.h"

extern "C" {
__attribute__((weak, visibility("hidden"))) extern std::uint8_t __start___sancov_cntrs[];
__attribute__((weak, visibility("hidden"))) extern std::uint8_t __stop___sancov_cntrs[];
__attribute__((weak, visibility("hidden"))) extern std::uint8_t __start___llvm_prf_cnts[];
__attribute__((weak, visibility("hidden"))) extern std::uint8_t __stop___llvm_prf_cnts[];
}

namespace {

counter_section between(std::uint8_t* begin, std::uint8_t* end)
{
    if (begin == nullptr || end == nullptr || end <= begin)
        return {};
    return {begin, static_cast<std::size_t>(end - begin)};
}

} // namespace

counter_section fuzzer_counters()
{
    return between(__start___sancov_cntrs, __stop___sancov_cntrs);
}

counter_section profile_counters()
{
    return between(__start___llvm_prf_cnts, __stop___llvm_prf_cnts);
}
