// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The cost of filling the path registry: a full run's worth of realistic
// paths, and the longest keys the byte budget allows.

#include "extract/registry.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// max_keys distinct paths three to five components deep, with directory
// entries for the first level as an archive lists them.
std::vector<std::pair<std::string, bool>> realistic_paths()
{
    std::vector<std::pair<std::string, bool>> paths;
    char buffer[128];
    for (std::size_t i = 0; paths.size() < max_keys; ++i) {
        const std::size_t dir = i / 500;
        if (i % 500 == 0) {
            std::snprintf(buffer, sizeof buffer, "Project_%zu", dir);
            paths.emplace_back(buffer, true);
            continue;
        }
        const std::size_t depth = i % 3;
        if (depth == 0)
            std::snprintf(buffer, sizeof buffer, "Project_%zu/sub_%zu/File_%zu.txt", dir, i % 17, i);
        else if (depth == 1)
            std::snprintf(buffer, sizeof buffer, "Project_%zu/sub_%zu/deeper_%zu/Image_%zu.PNG", dir, i % 17, i % 5, i);
        else
            std::snprintf(buffer, sizeof buffer, "Project_%zu/src/module_%zu/detail/impl_%zu/source_%zu.cpp", dir, i % 11, i % 7, i);
        paths.emplace_back(buffer, false);
    }
    return paths;
}

void remember_all(benchmark::State& state, const std::vector<std::pair<std::string, bool>>& paths)
{
    for (auto _ : state) {
        state.PauseTiming();
        forget_all();
        state.ResumeTiming();
        for (const auto& [path, is_directory] : paths) {
            if (!remember(path.c_str(), is_directory))
                state.SkipWithError("a path was refused");
        }
        benchmark::DoNotOptimize(key_count);
    }
    state.counters["keys"] = static_cast<double>(key_count);
    forget_all();
}

void ten_thousand_realistic_paths(benchmark::State& state)
{
    remember_all(state, realistic_paths());
}

// 1,024 keys of 4,095 bytes in components of 200: the whole byte budget.
void budget_of_long_paths(benchmark::State& state)
{
    std::vector<std::pair<std::string, bool>> paths;
    for (std::size_t i = 0; i < max_key_budget / 4096; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%04zu/", i);
        std::string s = head;
        while (s.size() < 4095) {
            const std::size_t room = 4095 - s.size();
            s.append(room < 200 ? room : 200, 'K');
            if (s.size() < 4094)
                s += '/';
        }
        paths.emplace_back(std::move(s), false);
    }
    remember_all(state, paths);
}

// The same budget in non-ASCII keys, which take every Unicode pass: 1,024
// keys of 4,095 bytes, components of 100 two-byte characters.
void budget_of_long_non_ascii_paths(benchmark::State& state)
{
    std::vector<std::pair<std::string, bool>> paths;
    for (std::size_t i = 0; i < max_key_budget / 4096; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%04zu/", i);
        std::string s = head;
        while (s.size() + 2 <= 4095) {
            s += "\xC3\xA9"; // U+00E9
            if ((s.size() - 5) % 201 == 200 && s.size() < 4094)
                s += '/';
        }
        paths.emplace_back(std::move(s), false);
    }
    remember_all(state, paths);
}

// max_keys keys of 64 components and 418 bytes, no two sharing a first
// component: every key brings 63 directory prefixes of its own, the most the
// budget allows (10,000 x 419 bytes).
void ten_thousand_deepest_paths(benchmark::State& state)
{
    std::vector<std::pair<std::string, bool>> paths;
    for (std::size_t i = 0; i < max_keys; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%05zu", i);
        std::string s = head;
        for (int c = 1; c < 64; ++c)
            s += c < 34 ? "/abcdef" : "/abcde";
        s.resize(418, 'x');
        paths.emplace_back(std::move(s), false);
    }
    remember_all(state, paths);
}

// max_keys keys recorded in descending order: every key sorts first, so the
// sorted index shifts all slots recorded before it.
void ten_thousand_descending_paths(benchmark::State& state)
{
    std::vector<std::pair<std::string, bool>> paths;
    for (std::size_t i = max_keys; i-- > 0;) {
        char name[32];
        std::snprintf(name, sizeof name, "dir/%05zu.txt", i);
        paths.emplace_back(name, false);
    }
    remember_all(state, paths);
}

BENCHMARK(ten_thousand_realistic_paths)->Unit(benchmark::kMillisecond);
BENCHMARK(budget_of_long_paths)->Unit(benchmark::kMillisecond);
BENCHMARK(budget_of_long_non_ascii_paths)->Unit(benchmark::kMillisecond);
BENCHMARK(ten_thousand_deepest_paths)->Unit(benchmark::kMillisecond);
BENCHMARK(ten_thousand_descending_paths)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
