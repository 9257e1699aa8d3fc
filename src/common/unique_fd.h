// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace velmora::posix {

// Owns one descriptor; the helper and the host library share it. Destruction
// and reset close it, ignore the result and keep errno, so that a failure
// reported after a clean-up still names the call that failed. Where the
// result of close matters (a file just written), call close_checked instead.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~unique_fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

    // Closes now and reports whether close succeeded; the object is empty
    // afterwards. An empty object has nothing whose close could vouch for
    // it: false. close is never repeated (after EINTR the descriptor is
    // already gone on Linux, and its number may be another's).
    [[nodiscard]] bool close_checked()
    {
        if (fd_ < 0)
            return false;
        return ::close(std::exchange(fd_, -1)) == 0;
    }

private:
    int fd_ = -1;
};

} // namespace velmora::posix

// The toolkit lives in a namespace of its own because its objects go into the
// host library too, whose users must not meet these names in their programs;
// our own code names them unqualified.
using velmora::posix::unique_fd;
