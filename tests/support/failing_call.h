// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Makes one system call fail on purpose, for the tests of what a failed
// call leaves behind and answers: one kind of removal, or any call at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

// Makes every unlinkat whose flags are exactly flags (0: a file,
// AT_REMOVEDIR: a directory) fail with error from now on, in this process and
// in every process it starts; the other calls go through.
[[nodiscard]] inline bool refuse_unlinkat(std::uint32_t flags, int error)
{
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_unlinkat), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Makes every call of the system call number nr fail with error from now on
// (only those whose argument at argument_index, from 0, is argument, when an
// index is given), in this process and in every process it starts; the
// other calls go through.
[[nodiscard]] inline bool refuse_system_call(long nr, int error, int argument_index = -1, std::uint32_t argument = 0)
{
    const bool any = argument_index < 0;
    const auto at = static_cast<std::uint32_t>(offsetof(seccomp_data, args)
                                               + sizeof(std::uint64_t) * static_cast<unsigned>(any ? 0 : argument_index));
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at), // the argument's low 32 bits
        // Without an argument to match, both branches refuse.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, argument, 0, static_cast<std::uint8_t>(any ? 0 : 1)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}
