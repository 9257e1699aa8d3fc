// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// A thread made by a raw clone with the C library's own thread flags plus
// extra ones, for tests that ask whether the confinement lets such a clone
// through. The new thread only marks that it ran and ends; it shares the
// caller's TLS (the thread pointer, which the C library's thread control
// block holds at its start) and never touches it.

#include <atomic>
#include <cerrno>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

// 0 when the thread was made and ran, otherwise the errno of the clone.
inline int clone_thread_with(unsigned long extra)
{
    static std::atomic<int> ran{0};
    static pid_t child_tid = 0;
    static pid_t parent_tid = 0;
    alignas(16) static char stack[65'536];
    ran = 0;
    unsigned long tls = 0;
    asm volatile("mov %%fs:0, %0" : "=r"(tls));
    const unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM | CLONE_SIGHAND | CLONE_THREAD
        | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID | extra;
    child_tid = 1;
    const int made = clone(
        [](void*) -> int {
            ran = 1;
            syscall(SYS_exit, 0);
            return 0;
        },
        stack + sizeof stack, static_cast<int>(flags), nullptr, &parent_tid, reinterpret_cast<void*>(tls),
        &child_tid);
    if (made < 0)
        return errno;
    // CLONE_CHILD_CLEARTID: the kernel clears child_tid when the thread is gone.
    while (__atomic_load_n(&child_tid, __ATOMIC_ACQUIRE) != 0)
        sched_yield();
    return ran == 1 ? 0 : -1;
}
