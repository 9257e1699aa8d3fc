// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "sevenzip_decode_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "sevenzip/sevenzip.h"
#include "support/files.h"

// Runs seven_metadata on a file and checks that it leaves the process's descriptors as they were.
// audit_bytes writes its input to a scratch file for audit_file, which compares descriptor counts
// around the call. descriptor_ceiling lowers the soft descriptor limit until it is destroyed.
int open_descriptor_count()
{
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr)
        return -1;
    // The descriptor opendir holds is counted too, which cancels out when two counts are compared.
    int count = 0;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(listing);
    return count;
}

audit_outcome audit_file(const std::string& path)
{
    audit_outcome outcome;
    unique_fd snapshot(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(snapshot.valid());
    if (!snapshot.valid())
        return outcome;
    // Counted after snapshot is opened, so that descriptor is in both counts.
    const int before = open_descriptor_count();
    std::uint64_t declared = 0;
    const fault judged = seven_metadata(snapshot.get(), declared);
    outcome.passed = static_cast<bool>(judged);
    outcome.refused_by = judged.rule;
    outcome.declared = declared;
    EXPECT_EQ(lseek(snapshot.get(), 0, SEEK_CUR), 0) << "the snapshot offset moved";
    EXPECT_EQ(open_descriptor_count(), before) << "a descriptor outlived the audit";
    return outcome;
}

audit_outcome audit_bytes(const byte_vector& bytes)
{
    scratch_dir dir;
    write_file(dir / "snapshot.7z", bytes);
    return audit_file(dir / "snapshot.7z");
}

descriptor_ceiling::descriptor_ceiling()
{
    rlimit limit{};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    saved_soft_ = limit.rlim_cur;
    const int lowest_free = dup(0);
    EXPECT_GE(lowest_free, 0);
    close(lowest_free);
    // The limit is one above the highest number allowed: with 0 to 3 open, dup returns 4, and a
    // limit of 4 leaves none free.
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

descriptor_ceiling::~descriptor_ceiling()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Only the soft value changes; the hard limit goes back as just read.
        limit.rlim_cur = static_cast<rlim_t>(saved_soft_);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
