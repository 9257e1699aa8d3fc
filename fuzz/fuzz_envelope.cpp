// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The envelope check on any snapshot: the 7-Zip start header, the RAR4 block
// walk or the RAR5 block walk, chosen by the input's own signature. It must
// never read outside the snapshot and must leave the file offset at 0.

#include <cstdlib>
#include <unistd.h>

#include "envelope/envelope.h"

#include "common/entry_names.h"
#include "confined.h"
#include "sound_checksums_mutator.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_confinement::initialize(*argc, *argv, false);
    // The names are kept, as the diagnostic pass keeps them, so that the
    // noting of each name the walks read runs on every input too.
    if (!keep_entry_names())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const unique_fd fd(dup(fuzz_confinement::snapshot_of(data, size)));
    if (!fd.valid())
        std::abort();
    (void)check_envelope(fd.get(), size);
    if (lseek(fd.get(), 0, SEEK_CUR) != 0)
        std::abort();
    return 0;
}
