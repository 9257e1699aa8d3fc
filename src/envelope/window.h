// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

// The RAR walks' reads of the snapshot, served from one read-through window
// of window_bytes: a walk over many small headers reads the file once in
// large pieces instead of twice per header, and sees exactly the bytes
// read_exact_at would return. A refill starts at the offset asked for and
// reads no more than the largest header the format allows, nor past the end
// of the file; a read larger than the window goes to the file directly.
class snapshot_window {
public:
    static constexpr std::size_t window_bytes = 65'536;

    snapshot_window(int fd, std::uint64_t size, std::size_t largest_header);
    snapshot_window(const snapshot_window&) = delete;
    snapshot_window& operator=(const snapshot_window&) = delete;

    // read_exact_at(fd, buffer, n, offset), through the window.
    [[nodiscard]] bool read(void* buffer, std::size_t n, std::uint64_t offset);

private:
    int fd_;
    std::uint64_t size_;
    std::size_t refill_bytes_;
    std::uint64_t start_ = 0;  // file offset of the window's first byte
    std::size_t filled_ = 0;   // bytes held
};
