// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Kernel-enforced confinement of the extraction, a platform service: a port
// replaces sandbox_linux.cpp and nothing else.

enum class sandbox_result {
    applied,     // from now on the process may only create and fill entries below staging
    unavailable, // the kernel offers no such confinement; nothing was changed
    failed,      // the kernel offers it but it could not be put in force
};

// Called once staging is admitted and before the archive reader exists.
// Loads what the extraction would otherwise read from the file system later
// (folding data; the locale and its converter cache are loaded earlier, by
// confine_process), then restricts the process for the rest of its life: below
// the directory open as staging_fd it may make directories and regular files,
// write the files it makes and open directories to walk them; nothing else can
// be opened, made, removed, renamed, linked, truncated or executed anywhere,
// no TCP port can be bound or connected to, no abstract UNIX socket reached
// and no signal sent outside the process. Descriptors already open keep
// working. Prints nothing.
[[nodiscard]] sandbox_result restrict_to_staging(int staging_fd);
