// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The whole confinement the helper puts in force before it parses a byte:
// Landlock and the system-call allowlist. Every case runs in a child process,
// twice: unconfined, where the call must reach the kernel's own handler (so a
// refusal under confinement is the filter's doing, not a broken call), and
// after confine_to_staging, where it must be stopped, with EPERM from the
// filter (ENOSYS for clone3, so that the C library falls back to clone).
// The calls the run needs must still go through.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <ostream>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/limits.h"
#include "common/platform.h"
#include "common/sanitizer_build.h"
#include "common/sandbox.h"
#include "common/unique_fd.h"
#include "driver/staging.h"
#include "envelope/envelope.h"
#include "extract/extract.h"
#include "extract/readers.h"
#include "sevenzip/sevenzip.h"
#include "support/child.h"
#include "support/files.h"
#include "support/staging_scene.h"
#include "support/thread_clone.h"
#include "support/process.h"

namespace {

struct world {
    std::string parent;       // holds staging and outside_file
    std::string staging;
    std::string outside_file; // a file of the caller beside staging
    int staging_fd = -1;      // as the helper opens it
    int outside_fd = -1;      // the outside file, open read-only beforehand
    int inner_fd = -1;        // a file below staging, open for writing beforehand
};

// 0 when the call went through, otherwise the errno it failed with.
using action = int (*)(const world&);

int result_of(long r)
{
    return r < 0 ? errno : 0;
}

// The same for a call that opens a descriptor, which is closed again.
int result_of_open(int fd)
{
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

// --- Metadata that Landlock has no right for -------------------------------

int chmod_outside(const world& w) { return result_of(chmod(w.outside_file.c_str(), 04777)); }
int fchmod_open_outside(const world& w) { return result_of(fchmod(w.outside_fd, 0777)); }
int fchmod_staging(const world& w) { return result_of(fchmod(w.staging_fd, 0777)); }
int fchmodat_below(const world& w) { return result_of(fchmodat(w.staging_fd, "inner.txt", 04755, 0)); }
int chown_outside(const world& w) { return result_of(chown(w.outside_file.c_str(), getuid(), getgid())); }
int fchown_open_outside(const world& w) { return result_of(fchown(w.outside_fd, getuid(), getgid())); }
int fchownat_below(const world& w) { return result_of(fchownat(w.staging_fd, "inner.txt", getuid(), getgid(), 0)); }
int utimensat_outside(const world& w) { return result_of(utimensat(AT_FDCWD, w.outside_file.c_str(), nullptr, 0)); }
int futimens_open_outside(const world& w) { return result_of(futimens(w.outside_fd, nullptr)); }
int setxattr_outside(const world& w)
{
    return result_of(setxattr(w.outside_file.c_str(), "user.velmora", "1", 1, 0));
}
int fsetxattr_below(const world& w) { return result_of(fsetxattr(w.inner_fd, "user.velmora", "1", 1, 0)); }
int listxattr_outside(const world& w)
{
    char names[256];
    return result_of(listxattr(w.outside_file.c_str(), names, sizeof names));
}

// --- Names: links, renames, removals, lookups -------------------------------

int link_within_staging(const world& w) { return result_of(linkat(w.staging_fd, "inner.txt", w.staging_fd, "second", 0)); }
int symlink_below(const world& w) { return result_of(symlinkat("/etc/passwd", w.staging_fd, "link")); }
int rename_below(const world& w) { return result_of(renameat(w.staging_fd, "inner.txt", w.staging_fd, "moved")); }
int unlink_below(const world& w) { return result_of(unlinkat(w.staging_fd, "inner.txt", 0)); }
int rmdir_below(const world& w) { return result_of(unlinkat(w.staging_fd, "inner", AT_REMOVEDIR)); }
int open_path_outside(const world& w)
{
    return result_of_open(open(w.outside_file.c_str(), O_PATH | O_CLOEXEC));
}
int open_read_outside(const world& w)
{
    return result_of_open(openat(AT_FDCWD, w.outside_file.c_str(), O_RDONLY | O_CLOEXEC));
}
int open_directory_outside(const world& w)
{
    return result_of_open(open(w.parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}
int open_truncate_below(const world& w)
{
    return result_of_open(openat(w.staging_fd, "inner.txt", O_WRONLY | O_TRUNC | O_CLOEXEC));
}
int stat_outside(const world& w)
{
    struct stat status{};
    return result_of(stat(w.outside_file.c_str(), &status));
}
int stat_outside_by_empty_path_flag(const world& w)
{
    // The flag of the C library's fstat with a real path: the path is looked up.
    struct stat status{};
    return result_of(fstatat(AT_FDCWD, w.outside_file.c_str(), &status, AT_EMPTY_PATH));
}
int statx_outside(const world& w)
{
    struct statx status{};
    return result_of(statx(AT_FDCWD, w.outside_file.c_str(), 0, STATX_BASIC_STATS, &status));
}
int readlink_self(const world&)
{
    char target[256];
    return result_of(readlink("/proc/self/exe", target, sizeof target));
}
int access_outside(const world& w) { return result_of(access(w.outside_file.c_str(), R_OK)); }
int truncate_below(const world& w) { return result_of(ftruncate(w.inner_fd, 0)); }

// --- Sockets ----------------------------------------------------------------

int socket_of(int domain, int type)
{
    return result_of_open(socket(domain, type | SOCK_CLOEXEC, 0));
}
int udp_socket(const world&) { return socket_of(AF_INET, SOCK_DGRAM); }
int tcp_socket(const world&) { return socket_of(AF_INET6, SOCK_STREAM); }
int unix_socket(const world&) { return socket_of(AF_UNIX, SOCK_STREAM); }
int netlink_socket(const world&) { return socket_of(AF_NETLINK, SOCK_RAW); }
int unix_socketpair(const world&)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return errno;
    close(pair[0]);
    close(pair[1]);
    return 0;
}

// --- Processes --------------------------------------------------------------

int fork_process(const world&)
{
    const long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        _exit(0);
    if (pid > 0)
        waitpid(static_cast<pid_t>(pid), nullptr, 0);
    return result_of(pid);
}
int vfork_process(const world&)
{
    const long pid = syscall(SYS_vfork);
    if (pid == 0)
        _exit(0);
    if (pid > 0)
        waitpid(static_cast<pid_t>(pid), nullptr, 0);
    return result_of(pid);
}
int clone3_process(const world&)
{
    // A too-small argument: the kernel's handler answers EINVAL.
    return result_of(syscall(SYS_clone3, nullptr, 0));
}
int execve_program(const world&)
{
    // A missing program: the handler answers ENOENT; nothing is started.
    char* const argv[] = {const_cast<char*>("none"), nullptr};
    return result_of(execve("/nonexistent/velmora", argv, nullptr));
}
int execveat_empty(const world& w)
{
    char* const argv[] = {const_cast<char*>("x"), nullptr};
    return result_of(syscall(SYS_execveat, w.outside_fd, "", argv, nullptr, AT_EMPTY_PATH));
}
int ptrace_traceme(const world&) { return result_of(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }
int process_vm_read_self(const world&)
{
    char from = 'x';
    char to = 0;
    iovec local{&to, 1};
    iovec remote{&from, 1};
    return result_of(process_vm_readv(getpid(), &local, 1, &remote, 1, 0));
}
int kill_parent(const world&) { return result_of(kill(getppid(), 0)); }
int tgkill_parent(const world&) { return result_of(syscall(SYS_tgkill, getppid(), getppid(), 0)); }
int unshare_user(const world&) { return result_of(unshare(CLONE_NEWUSER)); }
int unshare_net(const world&) { return result_of(unshare(CLONE_NEWNET)); }
int setns_bad(const world&) { return result_of(setns(-1, 0)); }
int mount_bad(const world&) { return result_of(mount(nullptr, "/nonexistent/velmora", nullptr, 0, nullptr)); }
int chroot_missing(const world&) { return result_of(chroot("/nonexistent/velmora")); }
int pivot_root_missing(const world&) { return result_of(syscall(SYS_pivot_root, "/nonexistent/a", "/nonexistent/b")); }
int setuid_self(const world&) { return result_of(setuid(getuid())); }
int setresgid_self(const world&) { return result_of(setresgid(getgid(), getgid(), getgid())); }
int capset_bad(const world&) { return result_of(syscall(SYS_capset, nullptr, nullptr)); }
int raise_limit(const world&)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return result_of(setrlimit(RLIMIT_NOFILE, &limit));
}
int prctl_dumpable(const world&) { return result_of(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)); }
int sleep_briefly(const world&)
{
    const timespec one_nanosecond{0, 1};
    return result_of(syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &one_nanosecond, nullptr));
}

// --- Kernel interfaces ------------------------------------------------------
// Called with arguments the handler refuses, so nothing is made even where
// the call is permitted: what matters is whether the handler is reached.

int io_uring(const world&) { return result_of(syscall(SYS_io_uring_setup, 1, nullptr)); }
int bpf_call(const world&) { return result_of(syscall(SYS_bpf, -1, nullptr, 0)); }
int perf_event(const world&) { return result_of(syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0)); }
int userfault(const world&) { return result_of(syscall(SYS_userfaultfd, -1)); }
int keyctl_call(const world&) { return result_of(syscall(SYS_keyctl, -1, 0, 0, 0, 0)); }
int add_key_call(const world&) { return result_of(syscall(SYS_add_key, nullptr, nullptr, nullptr, 0, 0)); }
int request_key_call(const world&) { return result_of(syscall(SYS_request_key, nullptr, nullptr, nullptr, 0)); }
int init_module_call(const world&) { return result_of(syscall(SYS_init_module, nullptr, 0, "")); }
int finit_module_call(const world&) { return result_of(syscall(SYS_finit_module, -1, "", 0)); }
int delete_module_call(const world&) { return result_of(syscall(SYS_delete_module, "velmora_none", 0)); }
int memfd(const world&)
{
    return result_of_open(memfd_create("velmora", MFD_CLOEXEC));
}
int map_executable(const world&)
{
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED)
        munmap(p, 4096);
    return p == MAP_FAILED ? errno : 0;
}
int make_executable(const world&)
{
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return -1;
    const int r = result_of(mprotect(p, 4096, PROT_READ | PROT_EXEC));
    munmap(p, 4096);
    return r;
}
int ioctl_open_file(const world& w)
{
    // FIONREAD on a regular file, harmless itself: no ioctl is reached at all.
    int pending = 0;
    return result_of(ioctl(w.outside_fd, FIONREAD, &pending));
}
int fallocate_changing_data_below(const world& w)
{
    // Every other mode changes the size or the data: growing the file,
    // punching or zeroing a range. EPERM only when each of them was refused.
    for (const int mode : {0, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, FALLOC_FL_ZERO_RANGE}) {
        const int r = result_of(fallocate(w.inner_fd, mode, 0, 4096));
        if (r != EPERM)
            return r;
    }
    return EPERM;
}
// A thread made with the C library's own clone flags plus one more: the
// kernel makes it (a namespace of its own for a thread, a parent of its
// own...) unless the filter refuses.
int clone_thread_network_namespace(const world&) { return clone_thread_with(CLONE_NEWNET); }
int clone_thread_uts_namespace(const world&) { return clone_thread_with(CLONE_NEWUTS); }
int clone_thread_ipc_namespace(const world&) { return clone_thread_with(CLONE_NEWIPC); }
int clone_thread_cgroup_namespace(const world&) { return clone_thread_with(CLONE_NEWCGROUP); }
int clone_thread_untraced(const world&) { return clone_thread_with(CLONE_UNTRACED); }
int clone_thread_io(const world&) { return clone_thread_with(CLONE_IO); }
int clone_thread_mount_namespace(const world&)
{
    // CLONE_NEWNS with CLONE_FS is refused by the kernel itself (EINVAL).
    return clone_thread_with(CLONE_NEWNS);
}
int clone_process_network_namespace(const world&)
{
    const long pid = syscall(SYS_clone, CLONE_NEWNET | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        _exit(0);
    if (pid > 0)
        waitpid(static_cast<pid_t>(pid), nullptr, 0);
    return result_of(pid);
}
// Advice that reaches past the process's own memory, given for a page that is
// no longer mapped, so that the handler refuses it where it is permitted.
int advise_unmapped(int advice)
{
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return -1;
    munmap(p, 4096);
    return result_of(madvise(p, 4096, advice));
}
int madvise_hwpoison(const world&) { return advise_unmapped(MADV_HWPOISON); }
int madvise_soft_offline(const world&) { return advise_unmapped(101); } // MADV_SOFT_OFFLINE
int madvise_willneed(const world&) { return advise_unmapped(MADV_WILLNEED); }
int give_pages_back(const world&)
{
    void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return -1;
    std::memset(p, 1, 8192);
    const int r = result_of(madvise(p, 8192, MADV_DONTNEED));
    munmap(p, 8192);
    return r;
}
int fallocate_past_the_start(const world& w)
{
    return result_of(fallocate(w.inner_fd, FALLOC_FL_KEEP_SIZE, 4096, 4096));
}
int fallocate_past_the_file_limit(const world& w)
{
    // One byte more than one entry may hold, from the start: the file system
    // would reserve it (it fails here only for want of room, ENOSPC).
    return result_of(fallocate(w.inner_fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(max_entry_bytes) + 1));
}
int fallocate_within_the_file_limit(const world& w)
{
    // The largest reservation the run makes, for a file at the per-file limit.
    const int r = result_of(fallocate(w.inner_fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(max_entry_bytes)));
    return r == EOPNOTSUPP || r == ENOSPC ? 0 : r;
}
int create_setuid_file_below(const world& w)
{
    return result_of_open(openat(w.staging_fd, "setuid", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 04700));
}
int create_executable_file_below(const world& w)
{
    return result_of_open(openat(w.staging_fd, "program", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
}
int make_sticky_directory_below(const world& w) { return result_of(mkdirat(w.staging_fd, "sticky", 01700)); }
int make_open_directory_below(const world& w) { return result_of(mkdirat(w.staging_fd, "open", 0777)); }
// getpid through the 32-bit entry (int 0x80, number 20 there) and through the
// x32 numbers: with IA-32 or x32 emulation the kernel answers it, without it
// ENOSYS; confined, EPERM like every other refused call, not a kill.
int getpid_through_int80(const world&)
{
    long r = 20;
    asm volatile("int $0x80" : "+a"(r) : : "memory");
    return r < 0 ? static_cast<int>(-r) : 0;
}
int getpid_through_x32(const world&)
{
    constexpr long x32_bit = 0x40000000;
    return result_of(syscall(x32_bit | SYS_getpid));
}
int make_pipe(const world&)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return 0;
}

// --- What the run needs ------------------------------------------------------

int make_tree_below(const world& w)
{
    unique_fd fd(open_entry(w.staging_fd, "made/deeper/file.txt", false));
    if (!fd.valid())
        return errno;
    return write(fd.get(), "x", 1) == 1 && start_write_back(fd.get(), 0, 0) && fsync(fd.get()) == 0
            && fdatasync(fd.get()) == 0 && fd.close_checked() && fsync(w.staging_fd) == 0
            && syncfs(w.staging_fd) == 0
        ? 0
        : errno;
}
int reserve_space_below(const world& w)
{
    // Space for a file being written, past its end; a file system without
    // the call says so whether confined or not.
    if (reserve_file_space(w.inner_fd, 1 << 20))
        return 0;
    return errno == EOPNOTSUPP ? 0 : errno;
}
int count_unwritten_pages(const world& w)
{
    // The helper asks how much of the snapshot is not yet on its device.
    // A kernel without cachestat says so whether confined or not.
    std::uint64_t unwritten = 0;
    if (unwritten_bytes(w.outside_fd, unwritten))
        return 0;
    return errno == ENOSYS ? 0 : errno;
}
int read_open_descriptor(const world& w)
{
    char byte = 0;
    char second = 0;
    return pread(w.outside_fd, &byte, 1, 0) == 1 && byte == 'o' && lseek(w.outside_fd, 1, SEEK_SET) == 1
            && read(w.outside_fd, &second, 1) == 1 && second == 'u'
        ? 0
        : -1;
}
int fstat_descriptors(const world& w)
{
    // Through the C library, that is newfstatat with an empty path.
    struct stat status{};
    return fstat(w.staging_fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == getuid()
            && fstat(w.outside_fd, &status) == 0 && status.st_size == 3
        ? 0
        : -1;
}
int list_staging(const world& w)
{
    // Staging holds inner.txt and inner: not empty, but listed.
    return !empty_directory(w.staging_fd) ? 0 : -1;
}
int memory(const world&)
{
    // Large blocks come from mmap, grow by mremap and go back by munmap.
    void* block = std::malloc(64 << 20);
    if (block == nullptr)
        return ENOMEM;
    std::memset(block, 1, 64 << 20);
    void* grown = std::realloc(block, 96 << 20);
    if (grown == nullptr) {
        std::free(block);
        return ENOMEM;
    }
    std::free(grown);
    return 0;
}
int limits_and_identity(const world&)
{
    rlimit limit{};
    char seed[16];
    utsname name{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 && getuid() == getuid()
            && getrandom(seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed) && uname(&name) == 0
        ? 0
        : errno;
}
int start_thread(const world&)
{
    // The C library tries clone3, is told ENOSYS, and falls back to clone.
    static std::atomic<int> ran{0};
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, [](void*) -> void* { ran = 1; return nullptr; }, nullptr) != 0)
        return -1;
    pthread_join(thread, nullptr);
    return ran == 1 ? 0 : -1;
}
int signal_self(const world&)
{
    // abort's path: a signal to the process's own thread.
    std::signal(SIGUSR1, SIG_IGN);
    return raise(SIGUSR1) == 0 ? 0 : errno;
}

struct filter_case {
    const char* name;
    action act;
    int confined; // errno under the confinement; 0: goes through
    bool runtime_needs = false; // allowed in sanitizer builds, whose runtime makes the call
    bool entry_may_be_absent = false; // a kernel without the entry ends the process for it, confined or not

    friend void PrintTo(const filter_case& row, std::ostream* out) { *out << row.name; }
};

class Arena {
public:
    bool build()
    {
        if (!scene_.build())
            return false;
        w_.parent = scene_.parent();
        w_.staging = scene_.staging();
        w_.outside_file = scene_.outside_file();
        inner_.reset(open(scene_.inner_file().c_str(), O_WRONLY | O_CLOEXEC));
        w_.staging_fd = scene_.staging_fd();
        w_.outside_fd = scene_.outside_fd();
        w_.inner_fd = inner_.get();
        return inner_.valid();
    }

    // The errno of the action (0: it went through), or 200 when the
    // confinement could not be put in force.
    int run(action act, bool confine) const
    {
        const world w = w_;
        return in_child([&] {
            if (confine && !confine_to_staging(w.staging_fd))
                return 200;
            return act(w);
        });
    }

private:
    staging_scene scene_;
    world w_;
    unique_fd inner_;
};

class SystemCallFilter : public ::testing::TestWithParam<filter_case> {};

TEST_P(SystemCallFilter, StopsEveryInterfaceTheRunDoesNotNeed)
{
    const filter_case c = GetParam();
    if (c.runtime_needs && sanitizer_runtime_exceptions)
        GTEST_SKIP() << "the sanitizer runtime needs this call after the confinement";
    {
        Arena free_run;
        ASSERT_TRUE(free_run.build());
        const int unconfined = free_run.run(c.act, false);
        if (c.entry_may_be_absent && unconfined >= 100)
            GTEST_SKIP() << "this kernel has no such entry: the call ends the process even unconfined";
        if (c.confined != 0 && unconfined == EPERM)
            GTEST_SKIP() << "this machine refuses the call to this user anyway";
        if (c.confined == 0)
            ASSERT_EQ(unconfined, 0) << "the action fails even without the confinement";
        else
            ASSERT_NE(unconfined, c.confined) << "the call does not reach its handler even without the confinement";
    }
    Arena confined;
    ASSERT_TRUE(confined.build());
    EXPECT_EQ(confined.run(c.act, true), c.confined) << std::strerror(c.confined);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SystemCallFilter,
    ::testing::Values(
        filter_case{"chmod_setuid_outside", chmod_outside, EPERM},
        filter_case{"fchmod_open_file_outside", fchmod_open_outside, EPERM},
        filter_case{"fchmod_staging_itself", fchmod_staging, EPERM},
        filter_case{"fchmodat_setuid_below", fchmodat_below, EPERM},
        filter_case{"chown_outside", chown_outside, EPERM},
        filter_case{"fchown_open_file_outside", fchown_open_outside, EPERM},
        filter_case{"fchownat_below", fchownat_below, EPERM},
        filter_case{"utimensat_outside", utimensat_outside, EPERM},
        filter_case{"futimens_open_file_outside", futimens_open_outside, EPERM},
        filter_case{"setxattr_outside", setxattr_outside, EPERM},
        filter_case{"fsetxattr_below", fsetxattr_below, EPERM},
        filter_case{"listxattr_outside", listxattr_outside, EPERM},
        filter_case{"hard_link_within_staging", link_within_staging, EPERM},
        filter_case{"symlink_below", symlink_below, EPERM},
        filter_case{"rename_below", rename_below, EPERM},
        filter_case{"unlink_below", unlink_below, EPERM},
        filter_case{"rmdir_below", rmdir_below, EPERM},
        filter_case{"open_path_only_outside", open_path_outside, EPERM},
        filter_case{"open_read_only_outside", open_read_outside, EPERM, true},
        filter_case{"open_directory_outside", open_directory_outside, EACCES},
        filter_case{"open_truncate_below", open_truncate_below, EPERM},
        filter_case{"ftruncate_below", truncate_below, EPERM},
        filter_case{"stat_outside", stat_outside, EPERM},
        filter_case{"fstatat_empty_path_flag_with_a_path", stat_outside_by_empty_path_flag, EPERM},
        filter_case{"statx_outside", statx_outside, EPERM},
        filter_case{"readlink", readlink_self, EPERM},
        filter_case{"access_outside", access_outside, EPERM},
        filter_case{"udp_socket", udp_socket, EPERM},
        filter_case{"tcp_socket", tcp_socket, EPERM},
        filter_case{"unix_socket", unix_socket, EPERM},
        filter_case{"netlink_socket", netlink_socket, EPERM},
        filter_case{"unix_socketpair", unix_socketpair, EPERM},
        filter_case{"fork", fork_process, EPERM, true},
        filter_case{"vfork", vfork_process, EPERM, true},
        filter_case{"clone3_says_no_such_call", clone3_process, ENOSYS},
        filter_case{"execve", execve_program, EPERM},
        filter_case{"execveat", execveat_empty, EPERM},
        filter_case{"ptrace_traceme", ptrace_traceme, EPERM, true},
        filter_case{"process_vm_readv", process_vm_read_self, EPERM},
        filter_case{"kill_parent", kill_parent, EPERM, true},
        filter_case{"tgkill_parent", tgkill_parent, EPERM, true},
        filter_case{"unshare_user_namespace", unshare_user, EPERM},
        filter_case{"unshare_network_namespace", unshare_net, EPERM},
        filter_case{"setns", setns_bad, EPERM},
        filter_case{"mount", mount_bad, EPERM},
        filter_case{"chroot", chroot_missing, EPERM},
        filter_case{"pivot_root", pivot_root_missing, EPERM},
        filter_case{"setuid", setuid_self, EPERM},
        filter_case{"setresgid", setresgid_self, EPERM},
        filter_case{"capset", capset_bad, EPERM},
        filter_case{"setrlimit", raise_limit, EPERM},
        filter_case{"prctl", prctl_dumpable, EPERM, true},
        filter_case{"clock_nanosleep", sleep_briefly, EPERM, true},
        filter_case{"io_uring_setup", io_uring, EPERM},
        filter_case{"bpf", bpf_call, EPERM},
        filter_case{"perf_event_open", perf_event, EPERM},
        filter_case{"userfaultfd", userfault, EPERM},
        filter_case{"keyctl", keyctl_call, EPERM},
        filter_case{"add_key", add_key_call, EPERM},
        filter_case{"request_key", request_key_call, EPERM},
        filter_case{"init_module", init_module_call, EPERM},
        filter_case{"finit_module", finit_module_call, EPERM},
        filter_case{"delete_module", delete_module_call, EPERM},
        filter_case{"memfd_create", memfd, EPERM},
        filter_case{"mmap_executable", map_executable, EPERM},
        filter_case{"mprotect_executable", make_executable, EPERM},
        filter_case{"ioctl", ioctl_open_file, EPERM},
        filter_case{"pipe", make_pipe, EPERM},
        filter_case{"fallocate_changing_size_or_data_below", fallocate_changing_data_below, EPERM},
        filter_case{"fallocate_past_the_start_below", fallocate_past_the_start, EPERM},
        filter_case{"fallocate_past_the_per_file_limit_below", fallocate_past_the_file_limit, EPERM},
        filter_case{"clone_thread_in_a_network_namespace", clone_thread_network_namespace, EPERM, true},
        filter_case{"clone_thread_in_a_uts_namespace", clone_thread_uts_namespace, EPERM, true},
        filter_case{"clone_thread_in_an_ipc_namespace", clone_thread_ipc_namespace, EPERM, true},
        filter_case{"clone_thread_in_a_cgroup_namespace", clone_thread_cgroup_namespace, EPERM, true},
        filter_case{"clone_thread_in_a_mount_namespace", clone_thread_mount_namespace, EPERM, true},
        filter_case{"clone_thread_untraced", clone_thread_untraced, EPERM, true},
        filter_case{"clone_thread_with_io_context", clone_thread_io, EPERM, true},
        filter_case{"clone_process_in_a_network_namespace", clone_process_network_namespace, EPERM, true},
        filter_case{"madvise_hwpoison", madvise_hwpoison, EPERM, true},
        filter_case{"madvise_soft_offline", madvise_soft_offline, EPERM, true},
        filter_case{"madvise_willneed", madvise_willneed, EPERM, true},
        filter_case{"create_setuid_file_below", create_setuid_file_below, EPERM},
        filter_case{"create_executable_file_below", create_executable_file_below, EPERM},
        filter_case{"make_sticky_directory_below", make_sticky_directory_below, EPERM},
        filter_case{"make_world_open_directory_below", make_open_directory_below, EPERM},
        filter_case{"getpid_through_the_32_bit_entry", getpid_through_int80, EPERM, false, true},
        filter_case{"getpid_through_the_x32_numbers", getpid_through_x32, EPERM, false, true},
        // What the run needs.
        filter_case{"make_write_sync_tree_below", make_tree_below, 0},
        filter_case{"read_and_seek_open_descriptor", read_open_descriptor, 0},
        filter_case{"count_unwritten_pages_of_open_descriptor", count_unwritten_pages, 0},
        filter_case{"reserve_space_past_the_end_below", reserve_space_below, 0},
        filter_case{"reserve_space_for_the_largest_file_below", fallocate_within_the_file_limit, 0},
        filter_case{"give_freed_pages_back", give_pages_back, 0},
        filter_case{"fstat_open_descriptors", fstat_descriptors, 0},
        filter_case{"list_staging", list_staging, 0},
        filter_case{"allocate_grow_free_large_blocks", memory, 0},
        filter_case{"read_limits_identity_random_uname", limits_and_identity, 0},
        filter_case{"start_a_thread", start_thread, 0},
        filter_case{"signal_own_thread", signal_self, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SystemCallFilter, AbortStillEndsTheProcessBySignal)
{
    Arena arena;
    ASSERT_TRUE(arena.build());
    EXPECT_EQ(arena.run([](const world&) -> int { std::abort(); }, true), 100 + SIGABRT);
}

TEST(SystemCallFilter, EveryThreadIsFiltered)
{
    // A thread started before the confinement is filtered too.
    Arena arena;
    ASSERT_TRUE(arena.build());
    const int result = arena.run(
        [](const world& w) -> int {
            static std::atomic<int> stage{0};
            static std::atomic<int> answer{-1};
            static std::string target;
            target = w.outside_file;
            pthread_t thread{};
            if (pthread_create(&thread, nullptr, [](void*) -> void* {
                    while (stage.load() == 0)
                        sched_yield();
                    answer = chmod(target.c_str(), 0777) == 0 ? 0 : errno;
                    return nullptr;
                }, nullptr) != 0)
                return -1;
            if (!confine_to_staging(w.staging_fd))
                return 200;
            stage = 1;
            pthread_join(thread, nullptr);
            return answer.load();
        },
        false);
    EXPECT_EQ(result, EPERM);
}

// Reader threads start after the confinement and decode under it: the
// system calls a thread makes (clone with the C library's flags, its stack's
// mappings, positioned reads, futexes) are allowed, and every entry of a
// non-solid archive comes whole from a thread.
TEST(SystemCallFilter, ReaderThreadsDecodeUnderTheConfinement)
{
    Arena arena;
    ASSERT_TRUE(arena.build());
    static std::string fixture;
    fixture = fixture_path("lzma2_nonsolid.7z");
    const int result = arena.run(
        [](const world& w) -> int {
            const int snapshot = open(fixture.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat status{};
            if (snapshot < 0 || fstat(snapshot, &status) != 0)
                return 10;
            const auto size = static_cast<std::uint64_t>(status.st_size);
            std::uint64_t declared = 0;
            force_readers(3);
            if (!check_envelope(snapshot, size) || !seven_metadata(snapshot, declared))
                return 11;
            if (!confine_to_staging(w.staging_fd))
                return 200;
            std::size_t files = 0;
            std::uint64_t bytes = 0;
            fault why = passed;
            if (extract_archive(snapshot, w.staging_fd, size, declared, files, bytes, why) != refusal::none)
                return 12;
            return files == 3 && extraction::entries_from_threads() == 3 ? 0 : 13;
        },
        false);
    EXPECT_EQ(result, 0);
}

TEST(SystemCallFilter, WithoutStagingNoFileSystemRightIsKept)
{
    // The helper confines itself before staging is judged; when the staging
    // path could not be opened, Landlock gets no rule at all, so not even
    // the directory the caller named can be written.
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
    if (abi < 1)
        GTEST_SKIP() << "this kernel has no Landlock";
    for (const bool confine : {false, true}) {
        SCOPED_TRACE(confine ? "confined without staging" : "unconfined");
        scratch_dir scratch;
        const std::string staging = make_staging(scratch);
        const int result = in_child([&] {
            if (confine && !confine_to_staging(-1))
                return 200;
            const int file = open((staging + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (file < 0)
                return errno;
            close(file);
            return mkdir((staging + "/dir").c_str(), 0700) == 0 ? 0 : errno;
        });
        EXPECT_EQ(result, confine ? EACCES : 0);
    }
}

} // namespace

namespace {

// The capability lines of a process's status, as the kernel shows them to
// another process of the same user.
struct capability_lines {
    std::string inheritable, permitted, effective, bounding, ambient, no_new_privs;
};

capability_lines capabilities_of(pid_t pid)
{
    capability_lines lines;
    const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    const auto field = [&status](const char* key) {
        const std::size_t at = status.find(std::string(key) + ":\t");
        if (at == std::string::npos)
            return std::string("?");
        const std::size_t begin = at + std::strlen(key) + 2;
        return status.substr(begin, status.find('\n', begin) - begin);
    };
    lines.inheritable = field("CapInh");
    lines.permitted = field("CapPrm");
    lines.effective = field("CapEff");
    lines.bounding = field("CapBnd");
    lines.ambient = field("CapAmb");
    lines.no_new_privs = field("NoNewPrivs");
    return lines;
}

// Runs a child that confines itself (or not) and waits; its status is read
// from outside while it waits, since the confined child can read none of it.
capability_lines capabilities_of_child(bool confine)
{
    staging_scene scene;
    if (!scene.build())
        return {};
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        const bool confined = !confine || confine_to_staging(scene.staging_fd());
        const char answer = confined ? 'y' : 'n';
        char byte = 0;
        _exit(write(ready[1], &answer, 1) == 1 && read(go[0], &byte, 1) >= 0 ? 0 : 1);
    }
    char answer = 0;
    capability_lines lines;
    if (read(ready[0], &answer, 1) == 1 && answer == 'y')
        lines = capabilities_of(pid);
    close(go[1]);
    waitpid(pid, nullptr, 0);
    for (const int fd : {ready[0], ready[1], go[0]})
        close(fd);
    return lines;
}

TEST(Capabilities, AConfinedProcessStartedByRootKeepsNone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only a process started by root has capabilities to lose";
    const capability_lines before = capabilities_of_child(false);
    ASSERT_NE(before.effective, "0000000000000000") << "root's child has no capability to lose";
    ASSERT_NE(before.bounding, "0000000000000000");

    const capability_lines after = capabilities_of_child(true);
    constexpr const char* none = "0000000000000000";
    EXPECT_EQ(after.inheritable, none);
    EXPECT_EQ(after.permitted, none);
    EXPECT_EQ(after.effective, none);
    EXPECT_EQ(after.bounding, none);
    EXPECT_EQ(after.ambient, none);
    EXPECT_EQ(after.no_new_privs, "1");
}

TEST(Capabilities, NothingCanBeRegainedOnceDropped)
{
    // Securebits locked, every set empty: raising a capability back into the
    // effective set, or setting the securebits again, fails even before the
    // filter would refuse the call.
    staging_scene scene;
    ASSERT_TRUE(scene.build());
    const int result = in_child([] {
        if (!drop_capabilities())
            return 200;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        data[0].effective = data[0].permitted = 1U << CAP_SYS_ADMIN;
        if (syscall(SYS_capset, &header, data) == 0)
            return 1;
        if (geteuid() == 0 && prctl(PR_SET_SECUREBITS, 0, 0, 0, 0) == 0)
            return 2;
        return unshare(CLONE_NEWNET) == 0 ? 3 : 0;
    });
    EXPECT_EQ(result, 0);
}

} // namespace
