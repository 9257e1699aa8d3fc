// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The cost of filling the path registry: a full run's worth of realistic
// paths, and the longest keys the byte budget allows.

#include "paths/registry.h"

#include <benchmark/benchmark.h>

#include <cstdint>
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
void long_non_ascii_paths(benchmark::State& state, const char* two_bytes)
{
    std::vector<std::pair<std::string, bool>> paths;
    for (std::size_t i = 0; i < max_key_budget / 4096; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%04zu/", i);
        std::string s = head;
        while (s.size() + 2 <= 4095) {
            s += two_bytes;
            if ((s.size() - 5) % 201 == 200 && s.size() < 4094)
                s += '/';
        }
        paths.emplace_back(std::move(s), false);
    }
    remember_all(state, paths);
}

void budget_of_long_non_ascii_paths(benchmark::State& state)
{
    long_non_ascii_paths(state, "\xC3\xA9"); // U+00E9, NFC and folded already: the key is the name
}

// The same in capitals, which take every Unicode pass: U+00C9 decomposes,
// folds and composes again.
void budget_of_long_non_ascii_capital_paths(benchmark::State& state)
{
    long_non_ascii_paths(state, "\xC3\x89");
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

// The same shape as ten_thousand_deepest_paths (max_keys keys of 64
// components and 418 bytes), its components chosen against the registry's
// former hash (FNV-1a over the key bytes, then a fixed mix, no secret): every
// '/'-prefix and every whole key hashes into the lowest 2,048 positions of
// the 32,768-entry table a full run reaches, so the recorded keys form one
// probe run of about max_keys entries and every prefix lookup walks it. With
// a keyed hash these are paths like any other.
std::uint32_t former_hash(std::uint64_t state)
{
    state ^= state >> 33;
    state *= 0xff51'afd7'ed55'8ccd;
    state ^= state >> 33;
    state *= 0xc4ce'b9fe'1a85'ec53;
    state ^= state >> 33;
    return static_cast<std::uint32_t>(state);
}

std::uint64_t former_step(std::uint64_t state, const std::string& bytes)
{
    for (const char c : bytes)
        state = (state ^ static_cast<unsigned char>(c)) * 0x0000'0100'0000'01b3;
    return state;
}

std::vector<std::pair<std::string, bool>> deepest_paths_against_former_hash()
{
    constexpr std::uint32_t table_mask = 32'767;
    constexpr std::uint32_t window = 2'048;
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t counter = 0;
    // A component of `length` characters after `state` whose prefix lands in
    // the window; the counter makes every try a new name.
    auto component = [&](std::uint64_t state, std::size_t length, std::string& out) {
        for (;;) {
            std::string name;
            std::uint64_t n = counter++;
            for (std::size_t k = 0; k < length; ++k, n /= alphabet.size())
                name += alphabet[n % alphabet.size()];
            const std::uint64_t next = former_step(state, name);
            if ((former_hash(next) & table_mask) < window) {
                out = name;
                return next;
            }
        }
    };
    std::vector<std::pair<std::string, bool>> paths;
    for (std::size_t i = 0; i < max_keys; ++i) {
        std::string s;
        std::string name;
        std::uint64_t state = component(0xcbf2'9ce4'8422'2325, 5, name);
        s += name;
        for (int c = 1; c < 64; ++c) {
            s += '/';
            state = former_step(state, "/");
            const std::size_t length = c < 63 ? (c < 34 ? 6 : 5) : 418 - s.size();
            state = component(state, length, name);
            s += name;
        }
        paths.emplace_back(std::move(s), false);
    }
    return paths;
}

void ten_thousand_deepest_paths_against_former_hash(benchmark::State& state)
{
    remember_all(state, deepest_paths_against_former_hash());
}

// The most key bytes that prefix lookups can compare: a chain of 63
// directories with components of 63 bytes (every '/'-prefix of what follows
// is a recorded key that matches), then as many files of 4,095 bytes below
// its end as the budget allows, each comparing all 63 recorded prefixes.
void directory_chain_with_long_files(benchmark::State& state)
{
    std::vector<std::pair<std::string, bool>> paths;
    std::string chain;
    for (int level = 0; level < 63; ++level) {
        chain += (level == 0 ? "" : "/") + std::string(63, static_cast<char>('a' + level % 26));
        paths.emplace_back(chain, true);
    }
    std::uint64_t budget = 0;
    for (const auto& p : paths)
        budget += p.first.size() + 1;
    for (std::size_t i = 0; budget + 4096 <= max_key_budget; ++i) {
        char leaf[16];
        std::snprintf(leaf, sizeof leaf, "/%06zu", i);
        std::string s = chain + leaf;
        s.resize(4095, 'z');
        paths.emplace_back(std::move(s), false);
        budget += 4096;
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
BENCHMARK(budget_of_long_non_ascii_capital_paths)->Unit(benchmark::kMillisecond);
BENCHMARK(ten_thousand_deepest_paths)->Unit(benchmark::kMillisecond);
BENCHMARK(ten_thousand_descending_paths)->Unit(benchmark::kMillisecond);
BENCHMARK(ten_thousand_deepest_paths_against_former_hash)->Unit(benchmark::kMillisecond);
BENCHMARK(directory_chain_with_long_files)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
