// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The few POSIX loops the helper and the host library share, so that both
// follow one rule for each: interrupted calls repeated, writes completed,
// and a directory listing whose failure is never taken for its end. They
// make no system call but the ones named, so that the confined helper may
// use them under its allowlist.

#include <cerrno>
#include <cstddef>
#include <dirent.h>

#include "common/unique_fd.h"

namespace velmora::posix {

// Calls call() again while it fails with EINTR; returns its last result.
// For calls that report failure by a negative result and errno.
template <typename Call>
[[nodiscard]] auto retry_interrupted(Call call) -> decltype(call())
{
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// Writes all n bytes of data to fd with write, resuming after partial writes
// and repeating EINTR. False on any other failure, errno set by write, or
// when write takes nothing (errno then untouched).
[[nodiscard]] bool write_all(int fd, const void* data, std::size_t n);

// Lists a directory with readdir, from its start. readdir answers null both
// at the end and on an error; a listing that failed proves nothing, so the
// two are told apart: next() is false at either, failed() true only after an
// error (errno then still readdir's). "." and ".." are never returned.
class directory_listing {
public:
    // Takes over directory, a descriptor of its own on the directory (a
    // duplicate, made by the caller as its process allows: dup in the
    // confined helper, F_DUPFD_CLOEXEC in the host). It is closed with the
    // listing. A duplicate shares its file offset: the listing rewinds it.
    explicit directory_listing(unique_fd directory);
    ~directory_listing();
    directory_listing(const directory_listing&) = delete;
    directory_listing& operator=(const directory_listing&) = delete;

    // False when the directory could not be opened for listing (errno set);
    // next() is then false and failed() true.
    [[nodiscard]] bool valid() const { return stream_ != nullptr; }

    // The next name, valid until the following call, or false at the end or
    // on an error.
    [[nodiscard]] bool next(const char*& name);
    [[nodiscard]] bool failed() const { return failed_; }

    // The listed directory's descriptor, for *at calls relative to it.
    [[nodiscard]] int descriptor() const;

private:
    DIR* stream_ = nullptr;
    bool failed_ = false;
};

} // namespace velmora::posix

using velmora::posix::directory_listing;
using velmora::posix::retry_interrupted;
using velmora::posix::write_all;
