// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The entry tree: every node extraction makes below the staging directory,
// one component at a time, relative to descriptors, never through a link.
#pragma once

#include <algorithm>
#include <cstddef>

#include "common/limits.h"
#include "common/unique_fd.h"
#include "paths/path_policy.h"

namespace extraction {

// Creates entries below the staging root one component at a time, keeping the
// descriptors of the previous entry's directories (up to a capacity sized
// from the descriptors free), so that an entry in the same or a nearby
// directory opens only the components that differ. Every directory is still
// made and entered with mkdirat and openat relative to its parent's
// descriptor, no-follow, and every file is created exclusively. A kept
// descriptor names the directory the registry's path named when it was
// opened: nothing in this process can rename or remove below staging.
// With sync_made, every directory something was made in, and every
// directory made, is fsynced before its descriptor is let go.
class directory_chain {
public:
    directory_chain(int root_fd, std::size_t capacity, bool sync_made)
        : root_fd_(root_fd), capacity_(std::min(capacity, max_components)), sync_made_(sync_made)
    {
    }
    directory_chain(const directory_chain&) = delete;
    directory_chain& operator=(const directory_chain&) = delete;
    ~directory_chain() { drop(0); }

    // For a file, a write-only descriptor on a new empty file; for a
    // directory, 0 once every component exists as a directory; -1 on failure.
    [[nodiscard]] int open(const char* path, bool is_directory)
    {
        return walk(path, is_directory ? wanted::directory : wanted::file);
    }

    // A read-only descriptor on the directory path names, made as needed
    // like open makes it, or -1. The caller holds it.
    [[nodiscard]] int open_directory(const char* path) { return walk(path, wanted::directory_descriptor); }

    // Every directory sync so far succeeded.
    [[nodiscard]] bool synced() const { return synced_; }

    // Directories made below the root so far: those the entries name and
    // those above an entry that the archive does not list itself.
    [[nodiscard]] std::size_t made_directories() const { return made_directories_; }

    // Lets every kept descriptor go, syncing as promised; false when any
    // directory sync of the run failed.
    [[nodiscard]] bool release()
    {
        drop(0);
        return synced_;
    }

private:
    enum class wanted { file, directory, directory_descriptor };

    [[nodiscard]] int walk(const char* path, wanted what);

    struct level {
        unique_fd fd;
        std::size_t begin = 0;  // the component's name in names_
        std::size_t length = 0;
        bool dirty = false;     // made, or something made in it, since its last sync
    };

    void let_go(unique_fd& fd, bool dirty);

    // Keeps the first depth levels.
    void drop(std::size_t depth);

    int root_fd_;
    std::size_t capacity_;
    bool sync_made_;
    bool synced_ = true;
    bool root_dirty_ = false; // staging itself is synced by the end checks
    std::size_t made_directories_ = 0;
    level levels_[max_components];
    std::size_t depth_ = 0;
    char names_[path_buffer_bytes];
};

} // namespace extraction
