// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The removal of a tree by descriptor, for every tree the host removes:
// what a run leaves in its work directory, the work directories of killed
// runs, a staging that is not to be promoted.

#include "host/tree_walk.h"
#include "host/host.h"
#include "host/host_internal.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace velmora {

namespace {

// Clears the immutable and append-only flags of the node open on fd, which
// keep it, or what is in it, from being removed (a caller with the right to
// clear them, as root has, can remove such a tree). True when it had neither
// or they were cleared.
[[nodiscard]] bool unlock_node(int fd)
{
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return true; // a file system without flags has none to clear
    if ((flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0)
        return true;
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

// Unlinks name below directory; a file that is immutable or append-only has
// those flags cleared first where this process may.
[[nodiscard]] bool unlink_unlocked(int directory, const char* name)
{
    if (unlinkat(directory, name, 0) == 0)
        return true;
    if (errno != EPERM)
        return false;
    const int refused = errno;
    fd_guard node(openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status{};
    if (node.valid() && fstat(node.get(), &status) == 0 && S_ISREG(status.st_mode) && unlock_node(node.get())) {
        node.reset();
        return unlinkat(directory, name, 0) == 0;
    }
    errno = refused;
    return false;
}

// Whether the directory open on fd (status its fstat), found below parent,
// is the root of a mount of its own: another file system, or a bind mount
// of any directory.
[[nodiscard]] bool is_mount_root(int parent, int fd, const struct stat& status)
{
    struct stat above{};
    struct statx mount_root{};
    constexpr std::uint64_t attribute_mount_root = 0x00002000; // STATX_ATTR_MOUNT_ROOT, Linux 5.8
    return fstat(parent, &above) != 0 || above.st_dev != status.st_dev
        || (statx(fd, "", AT_EMPTY_PATH, 0, &mount_root) == 0
            && (mount_root.stx_attributes_mask & mount_root.stx_attributes & attribute_mount_root) != 0);
}

// Removes the directory name below directory when it is empty; one that is
// immutable or append-only has those flags cleared first where this process
// may. False with errno as rmdir gives it otherwise.
[[nodiscard]] bool rmdir_unlocked(int directory, const char* name)
{
    if (unlinkat(directory, name, AT_REMOVEDIR) == 0)
        return true;
    if (errno != EPERM)
        return false;
    fd_guard node(openat(directory, name, directory_flags));
    int flags = 0;
    if (!node.valid() || ioctl(node.get(), FS_IOC_GETFLAGS, &flags) != 0
        || (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0 || !unlock_node(node.get())) {
        errno = EPERM;
        return false;
    }
    node.reset();
    return unlinkat(directory, name, AT_REMOVEDIR) == 0;
}

// Opens name below parent as a directory to empty: no link followed, on the
// same file system and mount as parent (a mount point's contents are
// another tree's, never emptied: ENOTEMPTY), made searchable and writable
// for its owner first when it is not, and its immutable and append-only
// flags cleared where this process may.
[[nodiscard]] int open_to_empty(int parent, const char* name, struct stat& status)
{
    fd_guard inner(openat(parent, name, directory_flags));
    if (!inner.valid() && errno == EACCES && fchmodat(parent, name, 0700, AT_SYMLINK_NOFOLLOW) == 0)
        inner.reset(openat(parent, name, directory_flags));
    if (!inner.valid() || fstat(inner.get(), &status) != 0)
        return -1;
    if (is_mount_root(parent, inner.get(), status)) {
        // Another file system, or a bind mount, in a tree that this process
        // made: detached where this process may (root), so that what it
        // shows is left alone and the directory beneath can go.
        const std::string shown = "/proc/self/fd/" + std::to_string(inner.get());
        if (umount2(shown.c_str(), MNT_DETACH) != 0) {
            errno = EXDEV;
            return -1;
        }
        inner.reset(openat(parent, name, directory_flags));
        if (!inner.valid() || fstat(inner.get(), &status) != 0 || is_mount_root(parent, inner.get(), status)) {
            errno = EXDEV;
            return -1;
        }
    }
    if (!unlock_node(inner.get()))
        return -1;
    if ((status.st_mode & 0700) != 0700 && fchmod(inner.get(), 0700) != 0)
        return -1;
    return inner.release();
}

// Removes name below directory when it is anything but a directory with
// something in it. True when it is gone (or never was); false otherwise, with
// walk set when it is a directory to empty first and errno that of the call
// that failed when it is not.
[[nodiscard]] bool remove_node(int directory, const char* name, bool& walk)
{
    walk = false;
    if (unlink_unlocked(directory, name) || errno == ENOENT)
        return true;
    // Linux answers EISDIR for a directory; POSIX allows EPERM.
    if (errno != EISDIR && errno != EPERM)
        return false;
    const int unlink_error = errno;
    if (rmdir_unlocked(directory, name) || errno == ENOENT)
        return true;
    if (errno == ENOTDIR) {
        errno = unlink_error; // not a directory after all: the unlink's answer stands
        return false;
    }
    if (errno != ENOTEMPTY && errno != EEXIST && errno != EACCES && errno != EBUSY)
        return false;
    walk = true;
    return false;
}

// Removes everything below the directory open on top (status its fstat) but
// the entry named kept directly in it (nullptr: none). Iterative: one
// directory is open at a time and read in a fixed buffer, so neither depth
// nor width costs more than a small record per level of the current path
// (its identity and where to read on). The way up goes through "..", which
// must be the directory the way down came from: a tree moved meanwhile fails
// with ESTALE instead of being followed. On failure errno is that of the
// call that failed.
[[nodiscard]] bool empty_tree(fd_guard current, struct stat status, const char* kept)
{
    struct level {
        dev_t device;
        ino_t inode;
        off_t resume; // where reading this directory goes on
    };
    std::vector<level> path;
    path.push_back({status.st_dev, status.st_ino, 0});
    alignas(dirent64) char buffer[32'768];
    while (!path.empty()) {
        off_t position = path.back().resume;
        if (lseek(current.get(), position, SEEK_SET) < 0)
            return false;
        bool descended = false;
        while (!descended) {
            const ssize_t got = getdents64(current.get(), buffer, sizeof buffer);
            if (got < 0)
                return false;
            if (got == 0)
                break;
            for (ssize_t at = 0; at < got && !descended;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                const off_t before = position;
                const char* entry_name = entry->d_name;
                position = entry->d_off;
                if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0
                    || (kept != nullptr && path.size() == 1 && std::strcmp(entry_name, kept) == 0))
                    continue;
                bool walk = false;
                if (remove_node(current.get(), entry_name, walk))
                    continue;
                if (!walk)
                    return false;
                // Down into it; on the way back this entry is read again,
                // empty by then, and removed.
                const int inner = open_to_empty(current.get(), entry_name, status);
                if (inner < 0)
                    return false;
                path.back().resume = before;
                path.push_back({status.st_dev, status.st_ino, 0});
                current.reset(inner);
                descended = true;
            }
        }
        if (descended)
            continue;
        // A listing that resumed at a saved position is read once more from
        // the start before the directory is left: on file systems whose
        // positions shift as entries go, the resumed read may have skipped
        // some.
        if (path.back().resume != 0) {
            path.back().resume = 0;
            continue;
        }
        path.pop_back();
        if (path.empty())
            break;
        fd_guard up(openat(current.get(), "..", directory_flags));
        if (!up.valid() || fstat(up.get(), &status) != 0)
            return false;
        if (status.st_dev != path.back().device || status.st_ino != path.back().inode) {
            errno = ESTALE;
            return false;
        }
        current.reset(up.release());
    }
    return true;
}

} // namespace

bool empty_directory_at(int directory, const char* kept)
{
    fd_guard top(fcntl(directory, F_DUPFD_CLOEXEC, 0));
    struct stat status{};
    if (!top.valid() || fstat(top.get(), &status) != 0)
        return false;
    return empty_tree(std::move(top), status, kept);
}

bool remove_tree_at(int directory, const char* name)
{
    bool walk = false;
    if (remove_node(directory, name, walk))
        return true;
    if (!walk)
        return false;
    struct stat status{};
    fd_guard top(open_to_empty(directory, name, status));
    if (!top.valid())
        return errno == ENOENT;
    if (!empty_tree(std::move(top), status, nullptr))
        return false;
    return unlinkat(directory, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

} // namespace velmora
