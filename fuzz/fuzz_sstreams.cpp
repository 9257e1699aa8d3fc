// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// One StreamsInfo, as the bytes after the id that introduced it. On success
// the cursor must stand inside the input and the counts within their bounds.

#include <cstdlib>

#include "sevenzip/parse.h"

#include "confined.h"

namespace {
streams_summary summary; // about 90 KB: kept off the stack
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_confinement::initialize(*argc, *argv, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_confinement::start_input();
    seven_cursor cursor{data, size, 0};
    if (!sstreams(cursor, summary))
        return 0;
    if (cursor.position > size || summary.folder_count > max_seven_items
        || summary.pack_stream_count > max_seven_items)
        std::abort();
    for (std::uint64_t i = 0; i < summary.folder_count; ++i) {
        if (summary.folder_out_streams[i] > max_seven_folder_out_streams
            || summary.folder_unpack_streams[i] > max_seven_folder_unpack_streams)
            std::abort();
    }
    return 0;
}
