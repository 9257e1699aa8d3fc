// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The host's walk of a tree by descriptor: every directory opened with
// directory_flags below one already open (openat, no link followed), never
// by a path from the root. The removal of a tree (remove_tree_at, host.h)
// and the emptying of a work directory, after a run or as a stale one, are
// the one walk here; the re-judging of a staged tree (staged_tree.cpp) opens
// with the same flags but walks in its own way, split over threads.

#include <fcntl.h>
#include <sys/stat.h>

namespace velmora {

// A directory, opened below another without following a final link.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Two fstat results of one node: same device, same inode.
[[nodiscard]] inline bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes everything in the directory open on directory, as remove_tree_at
// removes each entry, but for the entry named kept at its top, which stays
// (nullptr: none). The directory itself stays too. On failure errno is that
// of the call that failed.
[[nodiscard]] bool empty_directory_at(int directory, const char* kept);

} // namespace velmora
