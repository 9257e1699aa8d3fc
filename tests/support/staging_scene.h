// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// What the confinement tests act on: a scratch directory holding staging, with
// the file inner.txt and the directory inner below it, and outside.txt beside
// it; staging open as the helper opens it, outside.txt open for reading.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "common/unique_fd.h"
#include "support/files.h"

class staging_scene {
public:
    // False when some part cannot be made; the test then fails.
    [[nodiscard]] bool build()
    {
        staging_ = make_staging(scratch_);
        outside_file_ = scratch_ / "outside.txt";
        write_file(outside_file_, {'o', 'u', 't'});
        write_file(inner_file(), {'i', 'n'});
        if (mkdir((staging_ + "/inner").c_str(), 0700) != 0)
            return false;
        staging_fd_.reset(open(staging_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        outside_fd_.reset(open(outside_file_.c_str(), O_RDONLY | O_CLOEXEC));
        return staging_fd_.valid() && outside_fd_.valid();
    }

    [[nodiscard]] const std::string& parent() const { return scratch_.path(); }
    [[nodiscard]] const std::string& staging() const { return staging_; }
    [[nodiscard]] const std::string& outside_file() const { return outside_file_; }
    [[nodiscard]] std::string inner_file() const { return staging_ + "/inner.txt"; }
    [[nodiscard]] int staging_fd() const { return staging_fd_.get(); }
    [[nodiscard]] int outside_fd() const { return outside_fd_.get(); }

private:
    scratch_dir scratch_;
    std::string staging_;
    std::string outside_file_;
    unique_fd staging_fd_;
    unique_fd outside_fd_;
};
