// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The helper must not outlive the host that started it: a helper left
// running with no host would go on decoding an archive nobody waits for,
// and a compromised one would keep its hold on staging.

// Exit status of a helper whose host was already gone when it started; no
// host reads it, and it is neither success nor a refusal.
inline constexpr int host_gone_status = 3;

// Asks the kernel to send SIGKILL to this process when the thread that
// started it ends (PR_SET_PDEATHSIG), and then checks that its parent did not
// end before the request was in force: false when it did, or when the
// request failed. The parent read just before the request is the host; a
// host that ended even earlier, before this process reached its first step,
// cannot be told from a parent that is a reaper, and is covered by the
// helper's CPU limit and by the end of its output pipe.
[[nodiscard]] bool die_with_host();
