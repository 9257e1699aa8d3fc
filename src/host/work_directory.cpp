// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The work directory: its name, its mark and lock, the stale-directory rule,
// its removal, and the promotion of the staged tree from it.

#include "host/work_directory.h"
#include "host/tree_walk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include "common/posix.h"

namespace velmora {

namespace {

constexpr char work_prefix[] = ".velmora-extract-";
constexpr std::size_t work_suffix_digits = 8;
constexpr char lock_name[] = "lock";

[[nodiscard]] bool is_work_name(const char* name)
{
    const std::size_t prefix = sizeof work_prefix - 1;
    if (std::strncmp(name, work_prefix, prefix) != 0 || std::strlen(name) != prefix + work_suffix_digits)
        return false;
    for (std::size_t i = prefix; i < prefix + work_suffix_digits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The mark in a work directory's lock file that only this program writes:
// the device and inode of the work directory and of the lock file itself.
// A later run removes a directory as stale only when its lock carries the
// mark that names that very directory and lock, so a directory of the
// user's that someone renamed to a work directory's name (even one with a
// file called "lock" at its top) is never taken for one: nobody can write
// into another user's private directory, and the inodes of a directory and
// a file not yet made cannot be known in advance.
[[nodiscard]] std::string work_mark(const struct stat& work, const struct stat& lock)
{
    char mark[128];
    std::snprintf(mark, sizeof mark, "velmora-extract work directory %llu %llu %llu\n",
                  static_cast<unsigned long long>(work.st_dev), static_cast<unsigned long long>(work.st_ino),
                  static_cast<unsigned long long>(lock.st_ino));
    return mark;
}

// Creates a lock file in work, marks it as this program's and takes it.
// Another run that finds the lock free removes the directory; it may have
// taken the lock between the creation and the flock here and be gone by
// now, so the name must still lead to the locked file.
[[nodiscard]] bool take_lock(work_directory& work)
{
    work.lock.reset(openat(work.fd.get(), lock_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!work.lock.valid())
        return false;
    struct stat directory{};
    struct stat lock{};
    if (fstat(work.fd.get(), &directory) != 0 || fstat(work.lock.get(), &lock) != 0)
        return false;
    const std::string mark = work_mark(directory, lock);
    if (!write_all(work.lock.get(), mark.data(), mark.size()))
        return false;
    if (flock(work.lock.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    struct stat held{};
    struct stat named{};
    if (fstat(work.lock.get(), &held) != 0)
        return false;
    if (fstatat(work.fd.get(), lock_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named)) {
        errno = ESTALE;
        return false;
    }
    return true;
}

// Removes everything in a work directory held by descriptor (the walk of
// tree_walk.cpp), the lock file
// last, then the directory itself when its name still leads to it. A work
// directory renamed away meanwhile is left empty where it went; one that
// cannot be removed gets a free lock file back for a later run.
[[nodiscard]] bool clear_and_remove(int parent, const char* name, int work)
{
    // The lock file goes last: until then it is held, and no other run
    // touches the directory.
    if (!empty_directory_at(work, lock_name) || !remove_tree_at(work, lock_name))
        return false;
    struct stat held{};
    struct stat named{};
    if (fstat(work, &held) != 0)
        return false;
    if (fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named))
        return true;
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
        return true;
    // A free lock file again, with its mark, so that a later run tries once more.
    const int error = errno;
    fd_guard lock(openat(work, lock_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat file{};
    if (lock.valid() && fstat(lock.get(), &file) == 0) {
        const std::string mark = work_mark(held, file);
        static_cast<void>(write_all(lock.get(), mark.data(), mark.size()));
    }
    errno = error;
    return false;
}

// Whether the lock file open on lock, in the work directory open on work,
// is one this program made there: a regular file of this user's with one
// link whose content is exactly the mark naming both.
[[nodiscard]] bool carries_own_mark(int work, int lock)
{
    struct stat directory{};
    struct stat file{};
    if (fstat(work, &directory) != 0 || fstat(lock, &file) != 0 || !S_ISREG(file.st_mode)
        || file.st_uid != geteuid() || file.st_nlink != 1)
        return false;
    const std::string mark = work_mark(directory, file);
    char content[128];
    const ssize_t got = pread(lock, content, sizeof content, 0);
    return got == static_cast<ssize_t>(mark.size()) && std::memcmp(content, mark.data(), mark.size()) == 0;
}

} // namespace

bool open_work_directory(int parent, const char* name, fd_guard& work)
{
    work.reset(openat(parent, name, directory_flags));
    struct stat status{};
    if (!work.valid() || fstat(work.get(), &status) != 0) {
        work.reset(); // what was opened is unknown
        return false;
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || status.st_nlink != 2) {
        work.reset();
        errno = EEXIST; // not the directory just made
        return false;
    }
    if (fchmod(work.get(), 0700) != 0 || fstat(work.get(), &status) != 0)
        return false;
    if ((status.st_mode & 07777) != 0700) {
        work.reset();
        errno = EPERM;
        return false;
    }
    return true;
}

bool make_work_directory(int parent, work_directory& work)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint32_t random = 0;
        if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return false;
        char candidate[32];
        std::snprintf(candidate, sizeof candidate, "%s%08x", work_prefix, static_cast<unsigned>(random));
        if (mkdirat(parent, candidate, 0700) == 0) {
            work.name = candidate;
            if (open_work_directory(parent, candidate, work.fd) && take_lock(work))
                return true;
            // Still held, it is the directory just made, which goes again;
            // one that open_work_directory let go is not this run's.
            const int error = errno;
            if (work.fd.valid())
                static_cast<void>(remove_work_directory(parent, work));
            errno = error;
            return false;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

bool remove_work_directory(int parent, work_directory& work)
{
    const bool removed = clear_and_remove(parent, work.name.c_str(), work.fd.get());
    work.lock.reset();
    work.fd.reset();
    return removed;
}

// Removes the work directories of earlier runs of this user beside
// DESTINATION whose lock is free: runs that were killed. Only a directory of
// this user's whose lock file carries this program's mark for it is one: a
// directory without a lock file is being made or finished by a live run, and
// one whose lock is not marked for it (an older version's, or a directory of
// the user's renamed to such a name) is left alone, as is everything that is
// not a directory of this user's. Best effort: what cannot be removed now is
// tried again by the next run.
void remove_stale_work_directories(int parent)
{
    directory_listing listing(fd_guard(fcntl(parent, F_DUPFD_CLOEXEC, 0)));
    const char* name = nullptr;
    while (listing.next(name)) {
        if (!is_work_name(name))
            continue;
        fd_guard work(openat(parent, name, directory_flags));
        struct stat status{};
        if (!work.valid() || fstat(work.get(), &status) != 0 || status.st_uid != geteuid())
            continue;
        fd_guard lock(openat(work.get(), lock_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!lock.valid() || !carries_own_mark(work.get(), lock.get()) || flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        (void)clear_and_remove(parent, name, work.get());
    }
}

bool make_staging(int directory, const char* name)
{
    if (mkdirat(directory, name, 0700) != 0)
        return false;
    fd_guard staging(openat(directory, name, directory_flags));
    // Exactly 0700 whatever the caller's umask, and without a set-group-ID
    // bit that directories made below would inherit.
    return staging.valid() && fchmod(staging.get(), 0700) == 0;
}

promotion promote_staging(int work, int parent, const std::string& name, struct stat& promoted)
{
    if (fstatat(work, staging_name, &promoted, AT_SYMLINK_NOFOLLOW) != 0)
        return promotion::not_examined;
    if (renameat2(work, staging_name, parent, name.c_str(), RENAME_NOREPLACE) != 0)
        return promotion::not_renamed;
    fsync(parent); // durability only; the rename has happened either way
    return promotion::done;
}

std::string take_back(int parent, const std::string& name, const struct stat& promoted, int work,
                      const std::string& destination)
{
    std::string problem;
    struct stat taken{};
    if (renameat2(parent, name.c_str(), work, staging_name, RENAME_NOREPLACE) != 0) {
        problem = "cannot take back " + destination;
    } else if (fstatat(work, staging_name, &taken, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(taken, promoted)) {
        problem = renameat2(work, staging_name, parent, name.c_str(), RENAME_NOREPLACE) != 0
            ? "cannot restore " + destination
            : destination + " was replaced";
    }
    fsync(parent);
    return problem;
}

} // namespace velmora
