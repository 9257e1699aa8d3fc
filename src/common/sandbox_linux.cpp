// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Linux confinement with Landlock, driven by the raw system calls.

#include "common/sandbox.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/platform.h"
#include "common/sandbox_linux_rules.h"
#include "common/unique_fd.h"

#include "common/sanitizer_build.h"
#ifdef VELMORA_LEAK_CHECK
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// Debian 12's headers stop at ABI 2; the rights added since are defined here
// with the values of the kernel's uapi header.
constexpr std::uint64_t access_fs_truncate = 1ULL << 14;   // LANDLOCK_ACCESS_FS_TRUNCATE, ABI 3
constexpr std::uint64_t access_fs_ioctl_dev = 1ULL << 15;  // LANDLOCK_ACCESS_FS_IOCTL_DEV, ABI 5
constexpr std::uint64_t access_net_bind_tcp = 1ULL << 0;   // LANDLOCK_ACCESS_NET_BIND_TCP, ABI 4
constexpr std::uint64_t access_net_connect_tcp = 1ULL << 1; // LANDLOCK_ACCESS_NET_CONNECT_TCP, ABI 4
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0; // LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET, ABI 6
constexpr std::uint64_t scope_signal = 1ULL << 1;               // LANDLOCK_SCOPE_SIGNAL, ABI 6

// ABI 7 added only audit logging flags and ABI 8 a flag of restrict_self;
// neither adds a right, so a newer kernel gets the rules of ABI 7.
constexpr int newest_known_abi = 7;

// Every right of ABI 1: execute, read and write files, list directories,
// remove both kinds, make every kind of node.
constexpr std::uint64_t access_fs_abi1 = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE
    | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR
    | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR
    | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO
    | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

// What the directory chain and the end checks do below staging: mkdirat (MAKE_DIR),
// openat with O_CREAT | O_EXCL | O_WRONLY (MAKE_REG, and WRITE_FILE on the new
// file), openat with O_RDONLY | O_DIRECTORY to step into a directory
// (READ_DIR). write and fsync act on open descriptors and need no right.
// Not granted: READ_FILE (nothing staged is read back), REFER (nothing is
// linked or renamed into another directory), TRUNCATE (no O_TRUNC), and every
// remove and other make. Landlock counts a second name for a file in the same
// directory as making a regular file, so that one kind of link stays possible
// below staging; it reaches nothing the process could not already write.
constexpr std::uint64_t granted_below_staging = LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG
    | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// The kernel's struct landlock_ruleset_attr as of ABI 6. Its size tells the
// kernel which fields are present, so an older kernel is given only the
// fields it knows.
struct ruleset_attr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net; // ABI 4
    std::uint64_t scoped;             // ABI 6
};

[[nodiscard]] std::size_t attr_size_for(int abi)
{
    if (abi >= 6)
        return sizeof(ruleset_attr);
    if (abi >= 4)
        return offsetof(ruleset_attr, scoped);
    return offsetof(ruleset_attr, handled_access_net);
}

// Sanitizer builds only: LeakSanitizer checks at exit, after the restriction.
// It lists the threads it must stop in /proc/<pid>/task and, to print a
// report, runs llvm-symbolizer; denied either, a leak would end the run with
// a fatal error or SIGPIPE instead of a report. So the symbolizer is started
// now by symbolizing one address, and listing that one directory (the
// process's own threads) is granted. Release builds add neither.
#ifdef VELMORA_LEAK_CHECK
// The directories the fuzzing runtime reads and writes (corpora, artifacts),
// held open from grant_runtime_directory until the restriction names them.
constexpr std::size_t max_runtime_directories = 8;
int runtime_directories[max_runtime_directories];
std::size_t runtime_directory_count = 0;
#endif

[[nodiscard]] bool allow_leak_check(int ruleset_fd)
{
#ifdef VELMORA_LEAK_CHECK
    char frame[64];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%F", frame, sizeof frame);
    unique_fd tasks(open("/proc/self/task", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!tasks.valid())
        return false;
    landlock_path_beneath_attr listing{};
    listing.allowed_access = LANDLOCK_ACCESS_FS_READ_DIR;
    listing.parent_fd = tasks.get();
    if (syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &listing, 0U) != 0)
        return false;
    for (std::size_t i = 0; i < runtime_directory_count; ++i) {
        landlock_path_beneath_attr runtime{};
        runtime.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR
            | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_WRITE_FILE;
        runtime.parent_fd = runtime_directories[i];
        if (syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &runtime, 0U) != 0)
            return false;
    }
    return true;
#else
    (void)ruleset_fd;
    return true;
#endif
}

} // namespace

#ifdef VELMORA_LEAK_CHECK
bool grant_runtime_directory(const char* path)
{
    if (runtime_directory_count == max_runtime_directories)
        return false;
    const int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    runtime_directories[runtime_directory_count++] = fd;
    return true;
}
#endif

landlock_rules landlock_rules_for(int abi)
{
    if (abi > newest_known_abi)
        abi = newest_known_abi;
    landlock_rules rules;
    rules.handled_fs = access_fs_abi1;
    rules.granted_fs = granted_below_staging;
    if (abi >= 2)
        rules.handled_fs |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rules.handled_fs |= access_fs_truncate;
    if (abi >= 4)
        rules.handled_net = access_net_bind_tcp | access_net_connect_tcp;
    if (abi >= 5)
        rules.handled_fs |= access_fs_ioctl_dev;
    if (abi >= 6)
        rules.scoped = scope_abstract_unix_socket | scope_signal;
    return rules;
}

sandbox_result restrict_to_staging(int staging_fd)
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0)
        // ENOSYS: a kernel built without Landlock; EOPNOTSUPP: built with it
        // but not enabled at boot. Either way the resource limits stand alone.
        return errno == ENOSYS || errno == EOPNOTSUPP ? sandbox_result::unavailable : sandbox_result::failed;
    if (abi < 1)
        return sandbox_result::failed;

    const landlock_rules rules = landlock_rules_for(static_cast<int>(abi));
    const ruleset_attr attr{rules.handled_fs, rules.handled_net, rules.scoped};
    unique_fd ruleset(static_cast<int>(
        syscall(SYS_landlock_create_ruleset, &attr, attr_size_for(static_cast<int>(abi)), 0U)));
    if (!ruleset.valid())
        return sandbox_result::failed;

    // The rule names the directory by its open descriptor, so the path is
    // not looked up again. Without staging there is no rule: nothing below
    // any directory may be made, opened or written.
    if (staging_fd >= 0) {
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = rules.granted_fs;
        beneath.parent_fd = staging_fd;
        if (syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0U) != 0)
            return sandbox_result::failed;
    }
    if (!allow_leak_check(ruleset.get()))
        return sandbox_result::failed;

    // Without it an unprivileged process may not restrict itself; it also
    // keeps any later execve from gaining privileges.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return sandbox_result::failed;
    if (syscall(SYS_landlock_restrict_self, ruleset.get(), 0U) != 0)
        return sandbox_result::failed;
    return sandbox_result::applied;
}

namespace {

// The capability sets of this process, all three of them, through the
// kernel's version 3 interface (two 32-bit words per set).
struct capability_sets {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

[[nodiscard]] bool read_capabilities(capability_sets& sets)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, sets.data) == 0;
}

[[nodiscard]] bool holds(const capability_sets& sets, int capability)
{
    return (sets.data[capability / 32].effective & (1U << (capability % 32))) != 0;
}

// Every securebit, each with its lock: root's user id grants no capability
// on a later execve or change of user, and nothing can be raised as ambient.
constexpr unsigned long locked_securebits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP
    | SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE
    | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;

} // namespace

bool drop_capabilities()
{
    capability_sets sets;
    if (!read_capabilities(sets))
        return false;
    // The bounding set and the securebits can be changed only with
    // CAP_SETPCAP, which a process started by root has; one without it has
    // an empty permitted set already and, with no_new_privs, can gain
    // nothing from its bounding set.
    if (holds(sets, CAP_SETPCAP)) {
        // Up to the first number the kernel does not know.
        for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
            if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
                return false;
        }
        if (prctl(PR_SET_SECUREBITS, locked_securebits, 0, 0, 0) != 0)
            return false;
    }
    // A kernel without ambient capabilities (before 4.3) has none to clear.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    capability_sets none;
    if (syscall(SYS_capset, &header, none.data) != 0 || !read_capabilities(sets))
        return false;
    for (const __user_cap_data_struct& word : sets.data) {
        if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0)
            return false;
    }
    return true;
}

bool confine_to_staging(int staging_fd)
{
    // Without Landlock in the kernel the filter and the limits stand alone.
    if (restrict_to_staging(staging_fd) == sandbox_result::failed)
        return false;
    return drop_capabilities() && restrict_system_calls();
}
