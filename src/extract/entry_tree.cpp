// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "extract/entry_tree.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extract/extract.h"

namespace extraction {

namespace {
constexpr mode_t created_directory_mode = staged_directory_mode;
constexpr mode_t created_file_mode = staged_file_mode;
} // namespace

int directory_chain::walk(const char* path, wanted what)
{
    const bool is_directory = what != wanted::file;
    char copy[path_buffer_bytes];
    const std::size_t length = strnlen(path, sizeof copy);
    if (length >= sizeof copy)
        return -1;
    std::memcpy(copy, path, length + 1);
    const char* components[max_components + 1];
    std::size_t lengths[max_components + 1];
    std::size_t count = 0;
    char* state = nullptr;
    for (char* c = strtok_r(copy, "/", &state); c != nullptr; c = strtok_r(nullptr, "/", &state)) {
        if (count == max_components + 1)
            return -1;
        components[count] = c;
        lengths[count] = std::strlen(c);
        ++count;
    }
    if (count == 0 || (!is_directory && count > max_components))
        return -1;
    const std::size_t parents = is_directory ? count : count - 1;
    if (parents > max_components)
        return -1;

    std::size_t shared = 0;
    while (shared < depth_ && shared < parents && levels_[shared].length == lengths[shared]
           && std::memcmp(names_ + levels_[shared].begin, components[shared], lengths[shared]) == 0)
        ++shared;
    drop(shared);
    // A directory whose sync just failed ends the walk before anything
    // more is made: the failure is the run's earliest.
    if (!synced_)
        return -1;

    // Beyond the kept levels one directory at a time is held.
    unique_fd loose;
    bool loose_dirty = false;
    int current = shared == 0 ? root_fd_ : levels_[shared - 1].fd.get();
    bool* current_dirty = shared == 0 ? &root_dirty_ : &levels_[shared - 1].dirty;
    for (std::size_t i = shared; i < parents; ++i) {
        const bool made = mkdirat(current, components[i], created_directory_mode) == 0;
        if (!made && errno != EEXIST) {
            let_go(loose, loose_dirty);
            return -1;
        }
        *current_dirty = *current_dirty || made;
        if (made)
            ++made_directories_;
        // Whatever already stands under the name must be a real directory.
        unique_fd opened(openat(current, components[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened.valid()) {
            let_go(loose, loose_dirty);
            return -1;
        }
        if (i < capacity_) {
            const std::size_t begin = i == 0 ? 0 : levels_[i - 1].begin + levels_[i - 1].length;
            std::memcpy(names_ + begin, components[i], lengths[i]);
            levels_[i].fd = std::move(opened);
            levels_[i].begin = begin;
            levels_[i].length = lengths[i];
            levels_[i].dirty = made;
            depth_ = i + 1;
            current = levels_[i].fd.get();
            current_dirty = &levels_[i].dirty;
        } else {
            let_go(loose, loose_dirty);
            // Its child was made in it already; nothing below is.
            if (!synced_)
                return -1;
            loose = std::move(opened);
            loose_dirty = made;
            current = loose.get();
            current_dirty = &loose_dirty;
        }
    }
    if (what == wanted::directory_descriptor) {
        // The last directory is the loose one unless it is kept; a kept
        // one stays kept and the caller gets a descriptor of its own.
        if (!loose.valid())
            return openat(current, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (loose_dirty && sync_made_ && fsync(loose.get()) != 0)
            synced_ = false;
        return loose.release();
    }
    if (is_directory) {
        let_go(loose, loose_dirty);
        return 0;
    }
    // O_EXCL with O_CREAT fails on anything of that name, a dangling
    // link included: nothing is overwritten or reached through a link.
    const int file = openat(current, components[count - 1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, created_file_mode);
    *current_dirty = *current_dirty || file >= 0;
    let_go(loose, loose_dirty);
    return file;
}

void directory_chain::let_go(unique_fd& fd, bool dirty)
{
    if (fd.valid() && dirty && sync_made_ && fsync(fd.get()) != 0)
        synced_ = false;
    fd.reset();
}

void directory_chain::drop(std::size_t depth)
{
    while (depth_ > depth) {
        --depth_;
        let_go(levels_[depth_].fd, levels_[depth_].dirty);
    }
}

} // namespace extraction

int open_entry(int root_fd, const char* path, bool is_directory)
{
    // Nothing kept: the call holds one directory at a time and leaves none open.
    extraction::directory_chain chain(root_fd, 0, false);
    return is_directory ? chain.open_directory(path) : chain.open(path, false);
}
