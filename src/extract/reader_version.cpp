// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "extract/reader_version.h"

#include <archive.h>
#include <cstdio>

// The headers the helper is compiled against must be a proven release too:
// a build against another libarchive would model one reader and call another.
static_assert(
    [] {
        for (const int version : modelled_reader_versions) {
            if (version == ARCHIVE_VERSION_NUMBER)
                return true;
        }
        return false;
    }(),
    "libarchive's headers are not a release the checks are proven against (extract/reader_version.h)");

bool modelled_reader_version(int version)
{
    for (const int proven : modelled_reader_versions) {
        if (version == proven)
            return true;
    }
    return false;
}

int running_reader_version()
{
    return archive_version_number();
}

std::size_t reader_version_text(int version, char* out, std::size_t room)
{
    if (room == 0)
        return 0;
    const int written = version < 0
        ? std::snprintf(out, room, "%d", version)
        : std::snprintf(out, room, "%d.%d.%d", version / 1'000'000, version / 1'000 % 1'000, version % 1'000);
    if (written < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(written) < room ? static_cast<std::size_t>(written) : room - 1;
}
