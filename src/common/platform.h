// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/limits.h"

// The few services that differ between platforms. A port replaces
// platform_linux.cpp and nothing else.

// Asks the system to start writing bytes [offset, offset + length) of the
// regular file open for writing on fd to its device, and returns without
// waiting for them. A hint that lets write-back overlap decoding: it promises
// nothing about durability, which fsync alone decides, so callers may ignore
// the result. True when the system took the request.
[[nodiscard]] bool start_write_back(int fd, std::uint64_t offset, std::uint64_t length);

// Asks the file system to allocate length bytes from the start of the empty
// regular file open for writing on fd before they are written, leaving its
// size as it is (what was written is all a reader sees). A hint like the
// above: on ext4 the writes then fill blocks already placed instead of
// reserving delayed ones, and write-back allocates nothing, which saves the
// writer's kernel time on large files; callers may ignore the result (a file
// system without the call, or without the room, which the writes then meet).
// True when the system took it.
[[nodiscard]] bool reserve_file_space(int fd, std::uint64_t length);

// Whether one sync of a whole file system reports the write-back errors of
// every file written there since the last such sync, so that it can stand in
// for one fsync per file: Linux 5.8 and later, whose syncfs returns them.
// Reads the release from uname; call before the process confines itself.
[[nodiscard]] bool file_system_sync_reports_errors();

// Writes everything not yet on stable storage on the file system that holds
// fd (data, metadata and directory entries of every file and directory
// there) and waits for it. False when the system reports an error, a
// write-back error of any file on that file system included; on a kernel
// where file_system_sync_reports_errors() is false it may lose such errors.
[[nodiscard]] bool sync_file_system(int fd);

// How many bytes of the file open on fd are in memory and not yet on its
// device (dirty, or being written), so that a caller can tell what one sync
// of the file system holding it would also write. False when the system
// cannot tell (Linux before 6.5, which has no cachestat).
[[nodiscard]] bool unwritten_bytes(int fd, std::uint64_t& bytes);

// How many bytes of file data the whole system holds in memory and has not
// yet written to any device (dirty, or being written), as /proc/meminfo
// tells. Call before the process confines itself; false when unknown.
[[nodiscard]] bool system_unwritten_bytes(std::uint64_t& bytes);

// How many descriptors this process could still open under its current
// descriptor limit: the limit minus the descriptors open below it, inherited
// ones included. Call before the process confines itself.
[[nodiscard]] bool free_descriptors(std::size_t& count);

// Size in bytes of the whole virtual address space of this process now.
// Opens nothing that outlives the call.
[[nodiscard]] bool current_virtual_size(std::uint64_t& size);

// How many processors this process may run on (its CPU affinity), at least
// 1. Call before the process confines itself.
[[nodiscard]] std::size_t usable_processors();

// Whether length more bytes of address space could be mapped now, under the
// address-space limit: reserves them without access and gives them back.
[[nodiscard]] bool address_space_free(std::uint64_t length);

// Fills buffer with n bytes from the system's random source (n at most 256),
// waiting until the source is initialised. False when it cannot.
[[nodiscard]] bool random_bytes(void* buffer, std::size_t n);

