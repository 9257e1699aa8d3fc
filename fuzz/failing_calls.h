// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Failure injection for fuzz_extract: the calls that make entries and make
// them durable fail on purpose, one per input, as a full or failing disk
// would make them fail. The target is linked with --wrap for each (see
// fuzz/CMakeLists.txt), so every call of the helper's code reaches the
// wrapper below; outside the extraction phase, and for inputs whose plan
// fails nothing, the wrapper is the call itself. Which call fails follows
// from the input's CRC-32, so a finding replays as it was found:
//
//     plan % 5        0 nothing, 1 the creation of a file (openat with
//                     O_CREAT), 2 of a directory (mkdirat), 3 a sync (fsync,
//                     fdatasync, syncfs), 4 a close
//     plan / 5 % 4    which one of them, counted from 0 in the phase
//
// A creation or a sync that failed must end the run with a refusal; a close
// that failed may have been of a descriptor the run only read, so it must
// merely not crash it.

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
int __real_openat(int dirfd, const char* path, int flags, ...);
int __real_mkdirat(int dirfd, const char* path, mode_t mode);
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_syncfs(int fd);
int __real_close(int fd);
}

namespace failing_calls {

enum kind : unsigned { nothing, create_file, create_directory, sync, close_fd, kinds };

struct plan_state {
    bool armed = false;     // inside the extraction phase of the current input
    kind fails = nothing;
    unsigned which = 0;     // the index among calls of that kind
    unsigned seen = 0;      // calls of that kind so far
    bool injected = false;  // the failure happened
};

inline plan_state& plan()
{
    static plan_state p;
    return p;
}

inline void choose(std::uint32_t crc)
{
    plan_state& p = plan();
    p = plan_state{};
    p.fails = static_cast<kind>(crc % kinds);
    p.which = (crc / kinds) % 4;
}

// True when this call of kind k is the one to fail.
inline bool fail_now(kind k)
{
    plan_state& p = plan();
    if (!p.armed || p.fails != k || p.injected)
        return false;
    if (p.seen++ != p.which)
        return false;
    p.injected = true;
    return true;
}

// Whether a failure the run must answer with a refusal was injected.
inline bool must_refuse()
{
    const plan_state& p = plan();
    return p.injected && p.fails != close_fd;
}

} // namespace failing_calls

extern "C" {

int __wrap_openat(int dirfd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
        if (failing_calls::fail_now(failing_calls::create_file)) {
            errno = ENOSPC;
            return -1;
        }
    }
    return __real_openat(dirfd, path, flags, mode);
}

int __wrap_mkdirat(int dirfd, const char* path, mode_t mode)
{
    if (failing_calls::fail_now(failing_calls::create_directory)) {
        errno = ENOSPC;
        return -1;
    }
    return __real_mkdirat(dirfd, path, mode);
}

int __wrap_fsync(int fd)
{
    if (failing_calls::fail_now(failing_calls::sync)) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

int __wrap_fdatasync(int fd)
{
    if (failing_calls::fail_now(failing_calls::sync)) {
        errno = EIO;
        return -1;
    }
    return __real_fdatasync(fd);
}

int __wrap_syncfs(int fd)
{
    if (failing_calls::fail_now(failing_calls::sync)) {
        errno = EIO;
        return -1;
    }
    return __real_syncfs(fd);
}

// The descriptor is closed all the same, as Linux closes it when close
// reports an error.
int __wrap_close(int fd)
{
    const int result = __real_close(fd);
    if (failing_calls::fail_now(failing_calls::close_fd)) {
        errno = EIO;
        return -1;
    }
    return result;
}

} // extern "C"
