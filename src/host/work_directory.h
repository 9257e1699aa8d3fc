// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The work directory of one run beside DESTINATION: made with an
// unpredictable name and held by descriptor, marked and locked for the whole
// run, removed after it; the work directories of killed runs swept; the
// staged tree promoted from it, and taken back into it.

#include <string>
#include <sys/stat.h>

#include "host/host_internal.h"

namespace velmora {

// The names in a work directory of the archive's copy and of the staging
// directory the helper extracts into.
constexpr char snapshot_name[] = "snapshot";
constexpr char staging_name[] = "staging";

// A work directory: its name beside DESTINATION, its descriptor, and the
// lock file held for the whole run.
struct work_directory {
    std::string name;
    fd_guard fd;
    fd_guard lock;
};

// Makes a new work directory with an unpredictable name below parent, holds
// it by descriptor from then on (open_work_directory) and takes its lock.
// False with errno that of the step that failed; a directory this run made
// and held is removed again then.
[[nodiscard]] bool make_work_directory(int parent, work_directory& work);

// Removes everything in the work directory, the lock file last, then the
// directory itself when its name below parent still leads to it, and closes
// both descriptors. A work directory renamed away meanwhile is left empty
// where it went; one that cannot be removed gets a free lock file back for
// a later run. False with errno that of the call that failed.
[[nodiscard]] bool remove_work_directory(int parent, work_directory& work);

// Removes the work directories of earlier runs of this user below parent
// whose lock is free: runs that were killed. Best effort.
void remove_stale_work_directories(int parent);

// Makes the directory name below directory, exactly 0700.
[[nodiscard]] bool make_staging(int directory, const char* name);

// How the promotion of staging_name ended.
enum class promotion {
    done,         // staging_name is DESTINATION now
    not_examined, // its identity could not be read; errno tells why
    not_renamed,  // the rename failed (EEXIST: DESTINATION exists); errno tells why
};

// Renames staging_name in the work directory open on work to name below
// parent without replacing anything, from the work directory's own
// descriptor, and syncs parent; promoted is the identity of what was renamed.
[[nodiscard]] promotion promote_staging(int work, int parent, const std::string& name, struct stat& promoted);

// Renames DESTINATION back to staging_name in the work directory, where the
// clean-up removes it; "" on success, else what went wrong, for people.
// Only the directory this run promoted is taken: something that replaced
// DESTINATION meanwhile is put back where it was.
[[nodiscard]] std::string take_back(int parent, const std::string& name, const struct stat& promoted, int work,
                                    const std::string& destination);

} // namespace velmora
