// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// What velmora-extract tells a person about ARCHIVE and its tree.
//
// ARCHIVE, judged before anything is copied: a regular file of 1 to
// max_archive_size bytes (reached through a final symbolic link only when
// the caller allows it), or standard input when the caller lets "-" name
// it, whose size is known only once it is copied. What is refused says why,
// in words, for the diagnostic line.

#include <cstdint>
#include <string>

#include "host/host_internal.h"

namespace velmora {

struct archive_admission {
    enum class kind {
        file,           // source is the open archive, size its length
        standard_input, // source reads standard input; its size is learnt by copying it
        refused,        // not an acceptable archive (reason::input): cause says why
        failed,         // could not be examined: error (errno) and detail
    };
    kind outcome = kind::failed;
    fd_guard source;
    std::uint64_t size = 0;
    std::string cause;
    int error = 0;
    std::string detail;
};

// Opens ARCHIVE read-only without waiting on a FIFO: without following a
// final link unless follow_link; "-" as standard input when dash_is_input.
// A link, a directory, a FIFO, a device, a socket, an empty or a too large
// file is refused with its cause and is never opened but for its size.
[[nodiscard]] archive_admission admit_archive(const std::string& archive, bool follow_link, bool dash_is_input);

// Copies source to its end into a new file name below directory (O_EXCL,
// 0600), at most max_archive_size + 1 bytes: size is what was copied, and
// one byte over the limit ends the copy. False with errno on a failure.
[[nodiscard]] bool copy_stream_snapshot(int source, int directory, const char* name, std::uint64_t& size);

// The cause of a refusal by size alone (0 bytes, or more than
// max_archive_size), or empty when size is admitted. from_input: the size
// of standard input's copy, which stops one byte past the limit.
[[nodiscard]] std::string size_cause(std::uint64_t size, bool from_input);

// "Extracted 1 entry (1 file, 199.5 KiB) into DESTINATION": counts with
// their singular or plural and thousands grouped, the size in bytes below
// 1 KiB and else in KiB, MiB, GiB or TiB to one decimal, rounded (a value
// that would show as 1024.0 takes the next unit).
[[nodiscard]] std::string summary_sentence(const summary& totals, const std::string& destination);

// A size for people, as summary_sentence shows it.
[[nodiscard]] std::string readable_size(std::uint64_t bytes);

// A name from the command line as it may be shown to a person: printable
// UTF-8 as it is, every code point shown_as_escape names as \uXXXX, a byte
// that begins no valid sequence as \xHH, a backslash doubled.
[[nodiscard]] std::string shown_name(const std::string& name);

} // namespace velmora
