// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Pieces of the host library that tests reach directly.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unistd.h>

#include "common/unique_fd.h"
#include "host/host.h"

namespace velmora {

// The helper's CPU limit, as it sets it on itself; the soft and hard limits
// are equal, so the kernel ends a helper that reaches it with SIGKILL.
constexpr std::chrono::seconds helper_cpu_limit{20};

// What the death of the helper by signal means, given the CPU time it had
// used (user and system, from wait4): status::resource_limit for its own
// limits, status::crashed for anything else.
[[nodiscard]] status signal_outcome(int signal, std::chrono::microseconds cpu_time);

// A descriptor closed when it goes out of scope: the helper's own type
// (common/unique_fd.h), which keeps errno when it closes.
using fd_guard = unique_fd;


// Opens name below parent, a work directory just made with mkdirat, and
// holds it in work. Between mkdirat and the open, anyone who may write to
// parent can rename it away and put another in its place; so what was opened
// must be a directory (no final link followed) of this user's (the effective
// user) with nothing in it yet (link count 2), and it is made exactly 0700
// (no set-group-ID bit inherited from parent, nothing the umask added)
// before anything goes in. False with errno EEXIST when it is not the
// directory just made; work is then closed. work stays open after a failure
// only when it holds the directory just made.
[[nodiscard]] bool open_work_directory(int parent, const char* name, fd_guard& work);

// The length of the UTF-8 sequence at text[at] (at < text.size()), 0 when
// it is not one (overlong forms, surrogates and values above U+10FFFF
// included), and its code point.
[[nodiscard]] std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& point);

// Code points that would not reach a terminal as themselves
// (common/shown_text.h), shown as \u escapes wherever this side writes text
// it did not compose; the helper's diagnostic pass escapes the same set in
// the names it shows.
[[nodiscard]] bool shown_as_escape(char32_t point);

// Valid UTF-8 with no code point that shown_as_escape names.
[[nodiscard]] bool printable(std::string_view text);

// DESTINATION ends in a name once trailing slashes are dropped: not empty,
// ".", ".." or "/" (extract_to refuses it, velmora-extract calls it a usage
// error).
[[nodiscard]] bool destination_has_name(const std::string& destination);

// run_helper or run_explain (explain) with the snapshot handed over as an
// open description, the archive under the host's read lease: the helper
// gets it as descriptor 3 (`--extract-fd 3` or `--explain-fd 3`).
[[nodiscard]] result run_handed(const helper_options& options, bool explain, int snapshot_fd,
                                const std::string& staging, int directory = -1);

} // namespace velmora
