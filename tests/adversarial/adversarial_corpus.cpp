// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Writes every archive of the adversarial corpus into a directory, one file
// per row under the row's name, for the fuzz targets to start from:
//
//     adversarial_corpus <directory>
//
// Each row is refused by the rule it names (or passes), so a replay of the
// written files through fuzz_extract (and fuzz_limits, which reads its
// inputs) reaches those rules there too. fuzz/regressions/fuzz_extract/
// adversarial/ holds what this program wrote; after a change to the rows:
//
//     rm -r fuzz/regressions/fuzz_extract/adversarial
//     build/default/tests/adversarial/adversarial_corpus fuzz/regressions/fuzz_extract/adversarial

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "adversarial/adversarial_cases.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: adversarial_corpus <directory>\n");
        return 2;
    }
    const std::filesystem::path directory(argv[1]);
    std::filesystem::create_directories(directory);
    for (const adversarial_case& row : adversarial_cases()) {
        const byte_vector bytes = row.archive();
        std::ofstream out(directory / row.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            return 1;
    }
    return 0;
}
