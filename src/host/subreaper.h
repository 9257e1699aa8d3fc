// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The calling process as a child subreaper for one run of extract_to, so
// that descendants of the helper whose parent dies come to it and are
// reaped, and then as the caller had it: a host program that is not a
// subreaper of its own does not become one for good by extracting an
// archive.

namespace velmora {

// Runs that overlap (on several threads) share one scope: the first to
// begin reads and sets the setting, the last to end restores it.
class subreaper_scope {
public:
    // Reads the caller's setting (PR_GET_CHILD_SUBREAPER) and sets it
    // (PR_SET_CHILD_SUBREAPER), unless another run under way already did.
    // engaged() is false, with errno, when either call failed; nothing is
    // then restored.
    subreaper_scope() noexcept;
    // When no other run is under way any more, clears the setting again if
    // the caller was not a subreaper before. By then every child the runs
    // had is reaped, so nothing else can have come to this process through
    // it.
    ~subreaper_scope();
    subreaper_scope(const subreaper_scope&) = delete;
    subreaper_scope& operator=(const subreaper_scope&) = delete;

    [[nodiscard]] bool engaged() const noexcept { return engaged_; }

private:
    bool engaged_ = false;
    bool was_subreaper_ = false;
};

} // namespace velmora
