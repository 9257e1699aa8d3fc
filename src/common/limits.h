// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The limits that more than one module applies, each defined once, here in
// the lowest module that all of them may include. A module gives a limit its
// own name only as one derived from these, so raising one here raises it in
// every walk, audit and check that applies it. All are inclusive.

#include <cstddef>
#include <cstdint>

// The admitted snapshot, 1 to this many bytes: the helper's admission, the
// host's before it copies the archive, and the 7-Zip audit's bound on the
// packed region that lies inside it.
inline constexpr std::uint64_t max_snapshot_bytes = 268'435'456;

// Entries of one archive: file headers of the RAR4 and RAR5 walks (each with
// its check record), files, folders and pack streams of the 7-Zip audit, keys
// of the path registry, and the entries of a staged tree the host verifies.
inline constexpr std::size_t max_entries = 10'000;

// The declared unpacked size of one file: extraction's per-file limit, and
// the RAR5 walk's bound on the size a file header declares.
inline constexpr std::uint64_t max_entry_bytes = 134'217'728;

// The declared sizes of all files together, at most max_total_bytes and at
// most the snapshot's size times ratio_factor plus ratio_allowance (a bomb's
// expansion): extraction's limits, and the host's on the staged tree.
inline constexpr std::uint64_t max_total_bytes = 536'870'912;
inline constexpr std::uint64_t ratio_factor = 200;
inline constexpr std::uint64_t ratio_allowance = 16'777'216;
static_assert(max_entry_bytes <= max_total_bytes);
static_assert(max_snapshot_bytes <= UINT64_MAX / ratio_factor - ratio_allowance, "the ratio bound cannot overflow");

// An entry path: 1 to max_path_bytes bytes (before a directory's trailing
// '/' is removed), at most max_components components of 1 to
// max_component_bytes bytes. The path policy applies them to the reader's
// names, the RAR walks to the raw name fields, the registry to folded keys,
// the host to the depth of a staged tree.
inline constexpr std::size_t max_path_bytes = 4096;
inline constexpr std::size_t max_component_bytes = 255;
inline constexpr std::size_t max_components = 64;
static_assert(max_component_bytes < max_path_bytes);

// The 7-Zip next header, read by the envelope for its checksum and by the
// audit, which holds the synthetic and the decoded header to it too.
inline constexpr std::uint64_t max_seven_header_bytes = 4'194'304;

// What the helper makes below staging, whatever the archive says: directories
// 0700 and files 0600. The system-call filter lets no other mode through and
// the host verifies exactly these on the staged tree.
inline constexpr unsigned staged_directory_mode = 0700;
inline constexpr unsigned staged_file_mode = 0600;
