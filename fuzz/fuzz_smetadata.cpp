// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The audit of one plain 7-Zip header held in memory. A header that passes
// declares at most the item bound of file records.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "sevenzip/parse.h"

#include "confined.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_confinement::initialize(*argc, *argv, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_confinement::start_input();
    // An exact copy, so that a read one byte past the header is reported.
    std::unique_ptr<std::uint8_t[]> header(new std::uint8_t[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(header.get(), data, size);
    std::uint64_t file_count = 0;
    if (smetadata(header.get(), size, file_count) && file_count > max_seven_items)
        std::abort();
    return 0;
}
