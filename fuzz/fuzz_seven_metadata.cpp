// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The whole 7-Zip name audit on a snapshot: the next header found through the
// signature header, a plain header audited directly, an encoded one decoded
// through the synthetic one-entry archive and libarchive. The declared count
// is written only on success, and the file offset is left at 0.

#include <cstdlib>
#include <unistd.h>

#include "sevenzip/parse.h"
#include "sevenzip/sevenzip.h"

#include "common/entry_names.h"
#include "confined.h"
#include "sound_checksums_mutator.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_confinement::initialize(*argc, *argv, false);
    // The names are kept, as the diagnostic pass keeps them, so that the
    // noting of each name the audit read runs on every input too.
    if (!keep_entry_names())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const unique_fd fd(dup(fuzz_confinement::snapshot_of(data, size)));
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
