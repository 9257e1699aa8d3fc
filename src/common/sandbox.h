// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Kernel-enforced confinement of the extraction, a platform service: a port
// replaces sandbox_linux.cpp and nothing else.

enum class sandbox_result {
    applied,     // from now on the process may only create and fill entries below staging
    unavailable, // the kernel offers no such confinement; nothing was changed
    failed,      // the kernel offers it but it could not be put in force
};

// The file-system layer, Landlock. Loads what the run would otherwise read
// from the file system later (folding data; the locale is loaded earlier, by
// confine_process), then restricts the process for the rest of its life:
// below the directory open as staging_fd it may make directories and regular
// files, write the files it makes and open directories to walk them; nothing
// else can be opened, made, removed, renamed, linked, truncated or executed
// anywhere, no TCP port can be bound or connected to, no abstract UNIX socket
// reached and no signal sent outside the process. With staging_fd < 0 not even
// that: no file-system right at all. Descriptors already open keep working.
// Prints nothing.
[[nodiscard]] sandbox_result restrict_to_staging(int staging_fd);

// The kernel-surface layer, a seccomp filter on every thread: only the calls
// the run needs once it is confined (descriptor I/O, the two kinds of open
// extraction makes, mkdirat, syncs, memory without execute permission,
// threads but no processes, signals to itself), each other call failing with
// EPERM. False when the filter cannot be loaded. Installs the handler of
// SIGSYS that answers the C library's fstat.
[[nodiscard]] bool restrict_system_calls();

#include "common/sanitizer_build.h"

#ifdef VELMORA_LEAK_CHECK
// Sanitizer builds only, for the fuzz targets: the directory at path (a
// corpus, the artifact directory) stays readable, listable and open to new
// files under the Landlock restriction made after this call, so that the
// fuzzing runtime keeps its inputs and can save what it finds.
[[nodiscard]] bool grant_runtime_directory(const char* path);
#endif

// Empties the process's effective, permitted, inheritable and ambient
// capability sets and, where it may (CAP_SETPCAP, as a process started by
// root has), its bounding set, and locks the securebits so that no
// capability can be regained: a helper started by root keeps its user id but
// none of root's powers. False when any of it fails.
[[nodiscard]] bool drop_capabilities();

// The whole confinement, put in force before the first byte of the archive is
// parsed: Landlock (where the kernel has it), every capability dropped, then
// the system-call filter.
// False when Landlock is present but cannot be put in force, or the filter
// cannot be loaded; the run then refuses with the limits sentence.
[[nodiscard]] bool confine_to_staging(int staging_fd);
