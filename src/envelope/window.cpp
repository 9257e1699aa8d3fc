// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "envelope/window.h"

#include <algorithm>
#include <cstring>

#include "common/read_exact.h"

namespace {

// One window for the process: one walk runs at a time, in one thread, and a
// static buffer cannot fault on stack growth close to the address-space limit.
std::uint8_t window[snapshot_window::window_bytes];

} // namespace

snapshot_window::snapshot_window(int fd, std::uint64_t size, std::size_t largest_header)
    : fd_(fd), size_(size), refill_bytes_(std::min(largest_header, window_bytes))
{
}

bool snapshot_window::read(void* buffer, std::size_t n, std::uint64_t offset)
{
    if (n == 0)
        return false;
    if (offset >= start_ && offset - start_ <= filled_ && n <= filled_ - (offset - start_)) {
        std::memcpy(buffer, window + (offset - start_), n);
        return true;
    }
    if (n > refill_bytes_ || offset >= size_ || n > size_ - offset)
        return read_exact_at(fd_, buffer, n, offset);
    const auto fill = static_cast<std::size_t>(std::min<std::uint64_t>(refill_bytes_, size_ - offset));
    filled_ = 0;
    if (!read_exact_at(fd_, window, fill, offset))
        return false;
    start_ = offset;
    filled_ = fill;
    std::memcpy(buffer, window, n);
    return true;
}
