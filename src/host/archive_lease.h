// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The archive itself as the helper's snapshot, without a copy: a read lease
// on the host's open description of it. While the lease is held, no
// description of the file is open for writing (the lease is refused when
// one is), and an open for writing or a truncation by anyone must first
// break it: the kernel makes that opener wait until the holder lets go, or
// until the system's lease-break time has passed. The host lets go only when
// the helper is gone, and a run during which the lease was ever asked to
// break (or was broken) is void, so what the helper read is what the file
// held when the lease was taken.

namespace velmora {

// Takes a read lease on fd, which must be open read-only, through a short-
// lived child process, so that the kernel's notice of a break goes to that
// process, which is gone, and never as a signal to the caller's. False where
// the file cannot be leased: open for writing somewhere, not owned by the
// caller (without the right to lease any file), a file system without
// leases, leases disabled.
[[nodiscard]] bool take_read_lease(int fd);

// Whether fd's description still holds its read lease, unbroken and with no
// break asked for.
[[nodiscard]] bool read_lease_held(int fd);

} // namespace velmora
