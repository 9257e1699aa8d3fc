// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The whole 7-Zip name audit on a snapshot: the next header found through the
// signature header, a plain header audited directly, an encoded one decoded
// through the synthetic one-entry archive and libarchive. The declared count
// is written only on success, and the file offset is left at 0.

#include <cstdlib>
#include <unistd.h>

#include "memory_file.h"
#include "sevenzip/parse.h"
#include "sevenzip/sevenzip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const unique_fd fd = memory_file(data, size);
    if (!fd.valid())
        std::abort();
    constexpr std::uint64_t untouched = ~std::uint64_t{0};
    std::uint64_t declared = untouched;
    if (seven_metadata(fd.get(), declared)) {
        if (declared > max_seven_items)
            std::abort();
    } else if (declared != untouched) {
        std::abort();
    }
    if (lseek(fd.get(), 0, SEEK_CUR) != 0)
        std::abort();
    return 0;
}
