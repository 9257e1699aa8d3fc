// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The helper's answer as the host reads it: what a pass left on its two
// streams and its exit status mean, the summary line, the sentences and the
// names of reasons and outcomes (declared in host.h), and the results the
// library's steps fail with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/host.h"

namespace velmora {

// A helper that writes more than this on either stream is outside its
// protocol; the longest legitimate line is well below it.
constexpr std::size_t max_stream_bytes = 4'096; // inclusive

// A local failure (or a cancellation, a timeout, a protocol error): outcome,
// a detail for people and the error number. A full disk or an exhausted
// quota is the caller's to fix, whichever step met it: reason::no_space.
[[nodiscard]] result failure(status outcome, std::string detail, int error = 0);

// Takes literal from the front of rest; false, rest unchanged, when rest
// does not start with it.
[[nodiscard]] bool take(std::string_view& rest, std::string_view literal);

// Takes a decimal number without sign or leading zeros that fits 64 bits
// from the front of rest; false, rest and value unchanged, otherwise.
[[nodiscard]] bool take_number(std::string_view& rest, std::uint64_t& value);

// Judges what a helper that exited normally with exit_status left on its two
// streams. The diagnostic pass (explain) adds one printable line on standard
// output to a refusal.
[[nodiscard]] result judge(int exit_status, const std::string& out, const std::string& err, bool explain);

// A refusal that a full file system explains becomes a local failure. Only
// the two sentences a write or a creation can cause are reconsidered, on the
// file system of staging below directory (AT_FDCWD for -1).
void reconsider_full_disk(result& r, int directory, const std::string& staging);

} // namespace velmora
