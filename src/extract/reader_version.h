// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The archive reader the helper's own checks are written against. The
// envelope walks and the 7-Zip audit judge an archive exactly as libarchive
// 3.6.2's readers then read it: where a field may be read two ways (a
// property's declared size against its content, an extra record's Size, a
// file type in an attribute), the checks refuse whatever 3.6.2 would read
// otherwise than they do. Another release may read the same bytes another
// way, so a helper that finds any other libarchive at run time refuses to
// run (the limits sentence) rather than judge with a model of a reader it is
// not using. A release is added here only with the tests that prove the
// checks against it.

#include <cstddef>

// archive_version_number() of each release proven: major * 1,000,000 +
// minor * 1,000 + patch.
inline constexpr int modelled_reader_versions[] = {3'006'002};

// True when version is one of modelled_reader_versions.
[[nodiscard]] bool modelled_reader_version(int version);

// archive_version_number() of the libarchive this process runs with.
[[nodiscard]] int running_reader_version();

// version as "3.6.2" into out (room bytes, NUL-terminated); its length.
std::size_t reader_version_text(int version, char* out, std::size_t room);
