// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The system-call allowlist, built with libseccomp. Landlock decides which
// files may be reached; this filter decides which kernel interfaces may be
// called at all. Together they are what a decoder taken over by a hostile
// archive is left with.

#include "common/sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include "common/limits.h"
#include "common/sandbox_linux_rules.h"
#include "common/sanitizer_build.h"

#ifdef VELMORA_LEAK_CHECK
#include <sanitizer/common_interface_defs.h>
#endif


namespace {

// Argument conditions. An int argument is compared in its low 32 bits only,
// whatever the caller left above them.
constexpr scmp_arg_cmp int_equals(unsigned arg, std::uint32_t value)
{
    return {arg, SCMP_CMP_MASKED_EQ, 0xFFFF'FFFFu, value};
}
constexpr scmp_arg_cmp bits_clear(unsigned arg, std::uint64_t bits)
{
    return {arg, SCMP_CMP_MASKED_EQ, bits, 0};
}
constexpr scmp_arg_cmp equals(unsigned arg, std::uint64_t value)
{
    return {arg, SCMP_CMP_EQ, value, 0};
}

struct filter_release {
    void operator()(void* context) const { seccomp_release(context); }
};

// Every call the run makes after the confinement without a condition on its
// arguments, each with the reason it is needed. Measured with strace -f over
// the test suite (the adversarial corpus included) and the fuzz seeds: the
// helper made pread64, close, write, brk, lseek, openat, dup, newfstatat,
// read, fsync, getdents64, fcntl, sync_file_range, mkdirat, exit_group,
// getuid, prlimit64, mmap, munmap and futex (fallocate for large files
// came later), and nothing else but one refused openat of /etc/localtime
// (the C library's time zone, for RAR times that are never applied; it goes
// on in UTC). The rest are the paths the run takes rarely (abort, large
// reallocations) or that the work beside this one needs (syncfs, getrandom,
// uname, cachestat). A call that is not here, nor among the conditional
// rules below, fails with EPERM.
struct allowed_call {
    int number;
    const char* reason;
};

// cachestat (Linux 6.5) by its number, the same on every architecture's
// unified table: libseccomp 2.5.4 and older kernel headers do not name it.
#ifdef SYS_cachestat
static_assert(SYS_cachestat == 451);
#endif
constexpr int cachestat_call = 451;

const allowed_call unconditional[] = {
    // Descriptors the run already holds or that Landlock let it open.
    {SCMP_SYS(read), "libarchive reads the snapshot; fuzz inputs"},
    {SCMP_SYS(pread64), "read_exact_at: every read of the envelope walks and the name audit"},
    {SCMP_SYS(write), "entry data; the summary line or the sentence"},
    {SCMP_SYS(lseek), "libarchive seeks in the snapshot"},
    {SCMP_SYS(close), "entries, directories and duplicates once used"},
    {SCMP_SYS(dup), "empty_directory lists a duplicate of the staging descriptor"},
    {SCMP_SYS(fstat), "takes no path: the staging judgement, libarchive and the C library's fstat (via the trap)"},
    {SCMP_SYS(getdents64), "empty_directory lists staging"},
    {SCMP_SYS(fsync), "every file and staging are synced"},
    {SCMP_SYS(fdatasync), "durability of written files"},
    {SCMP_SYS(syncfs), "one sync of the staging file system"},
    {SCMP_SYS(sync_file_range), "early write-back of large files"},
    {cachestat_call, "counts the snapshot's pages not yet written, which the one sync would write too; "
                     "takes a descriptor the run holds and reveals only its page-cache state"},
    // Memory. mmap and mprotect are conditional, below.
    {SCMP_SYS(brk), "malloc's main arena"},
    {SCMP_SYS(munmap), "free of large blocks"},
    {SCMP_SYS(mremap), "realloc of large blocks"},
    // The process itself.
    {SCMP_SYS(exit_group), "the end of the run"},
    {SCMP_SYS(exit), "the end of a thread"},
    {SCMP_SYS(getuid), "the staging judgement compares the owner with the real user"},
    {SCMP_SYS(getpid), "abort names its own process"},
    {SCMP_SYS(gettid), "abort names its own thread"},
    {SCMP_SYS(rt_sigprocmask), "abort and raise block signals around tgkill"},
    {SCMP_SYS(rt_sigaction), "abort resets the SIGABRT handler"},
    {SCMP_SYS(rt_sigreturn), "the return from the handler of trapped calls"},
    {SCMP_SYS(futex), "the C library's and ICU's one-time initialisations and locks"},
    {SCMP_SYS(getrandom), "a keyed hash seeded from the kernel; reveals nothing"},
    {SCMP_SYS(uname), "the kernel's release; reveals nothing beyond it"},
    {SCMP_SYS(set_robust_list), "a thread's start in the C library"},
    {SCMP_SYS(rseq), "a thread's start in the C library"},
};

// What extraction opens, and nothing else: a new regular file (exclusive, for
// writing) and an existing directory (no-follow) to step into. Every other
// flag set, O_PATH, O_TRUNC, O_RDWR and a plain read-only open included, is
// refused before Landlock would judge it.
constexpr std::uint32_t open_new_file = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr std::uint32_t open_directory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The one clone the run may make: a thread, with exactly the flags the C
// library's pthread_create passes (glibc 2.36, clone3 refused and clone
// taken instead). Any other flag, a namespace (CLONE_NEWNET, CLONE_NEWNS,
// ...), CLONE_PARENT, CLONE_UNTRACED or CLONE_PTRACE among them, or an exit
// signal in the low byte, and the call is refused. The kernel reads the
// legacy clone's flags from their low 32 bits only.
constexpr std::uint32_t thread_clone_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM | CLONE_SIGHAND
    | CLONE_THREAD | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

// The one advice the C library gives: pages of freed blocks and of ended
// threads' stacks handed back (free, malloc_trim, thread exit). Advice that
// reaches beyond the process's own memory, MADV_HWPOISON and
// MADV_SOFT_OFFLINE among them, is refused.
constexpr std::uint32_t allowed_advice = MADV_DONTNEED;

// fcntl commands the C library's fdopendir makes on a duplicate.
constexpr int fcntl_commands[] = {F_GETFD, F_SETFD, F_GETFL};

#if defined(__x86_64__)
// The C library implements fstat as newfstatat(fd, "", buffer, AT_EMPTY_PATH),
// a call that can also look up any path. The filter cannot read the path, so
// every newfstatat is trapped here: the empty-path form becomes fstat, which
// takes no path at all; anything else fails with EPERM. The emulation reads
// only the first byte of the path and never resolves it, so a second thread
// changing the string gains nothing.
void answer_trapped_call(int, siginfo_t* info, void* context)
{
    auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    long result = -EPERM;
    if (info->si_syscall == SYS_newfstatat) {
        const auto fd = static_cast<int>(registers[REG_RDI]);
        const auto* path = reinterpret_cast<const char*>(registers[REG_RSI]);
        const auto flags = static_cast<int>(registers[REG_R10]);
        if (flags == AT_EMPTY_PATH && path != nullptr && path[0] == '\0') {
            const int saved = errno;
            result = syscall(SYS_fstat, fd, registers[REG_RDX]);
            if (result < 0)
                result = -errno;
            errno = saved;
        }
    }
    registers[REG_RAX] = result;
}

[[nodiscard]] bool install_trap_handler()
{
    struct sigaction action{};
    action.sa_sigaction = answer_trapped_call;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSYS, &action, nullptr) == 0;
}
#endif

// Sanitizer builds only, under the flag of the Landlock exception: what the
// sanitizer runtimes do after the confinement, at exit and in a report.
[[nodiscard]] bool add_sanitizer_rules(scmp_filter_ctx filter)
{
#ifdef VELMORA_LEAK_CHECK
    // LeakSanitizer stops the process's threads at exit from a tracer: a
    // clone sharing memory but not a thread group, made dumpable and allowed
    // to trace by prctl, which lists /proc/self/task (granted by Landlock in
    // these builds only) with the older open and getdents, attaches with
    // ptrace and waits for each thread, yielding until it is done.
    // AddressSanitizer asks for a new thread's attributes, which include its
    // CPU affinity.
    // Its allocator gives pages back with other advice than the C library's.
    const int calls[] = {SCMP_SYS(clone), SCMP_SYS(madvise), SCMP_SYS(prctl), SCMP_SYS(ptrace), SCMP_SYS(wait4), SCMP_SYS(sigaltstack),
                         SCMP_SYS(getppid), SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(getdents),
                         SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_yield)};
    for (const int call : calls) {
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0)
            return false;
    }
    // libFuzzer, the runtime of the fuzz builds, reads its corpus file by file,
    // lists it again now and then, writes new inputs and artifacts, and reads
    // its peak memory from a thread that sleeps a second between looks
    // (refused, the sleep returns at once and the thread spins on a core).
    for (const int call : {SCMP_SYS(getrusage), SCMP_SYS(clock_nanosleep)}) {
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0)
            return false;
    }
    for (const std::uint32_t flags :
         {std::uint32_t{O_RDONLY | O_DIRECTORY | O_CLOEXEC}, std::uint32_t{O_RDONLY | O_DIRECTORY}, std::uint32_t{O_RDONLY},
          std::uint32_t{O_RDONLY | O_CLOEXEC}, std::uint32_t{O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC},
          std::uint32_t{O_WRONLY | O_CREAT | O_TRUNC}}) {
        // The runtimes' own open is the older call, without a directory argument.
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, int_equals(2, flags)) != 0
            || seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1, int_equals(1, flags)) != 0)
            return false;
    }
    return true;
#else
    (void)filter;
    return true;
#endif
}

[[nodiscard]] bool add_rules(scmp_filter_ctx filter)
{
    for (const allowed_call& call : unconditional) {
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call.number, 0) != 0)
            return false;
    }

    // Threads only, with exactly the C library's flags: a clone that makes a
    // new process (fork, vfork, posix_spawn) or a namespace is refused. clone3
    // passes its flags in memory the filter cannot read, so it reports "no
    // such call" and the C library falls back to clone.
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, int_equals(0, thread_clone_flags)) != 0
        || seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0)
        return false;
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(madvise), 1, int_equals(2, allowed_advice)) != 0)
        return false;

    // No executable memory once confined: the run loads no code, so a decoder
    // taken over cannot map or turn writable bytes into instructions.
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, bits_clear(2, PROT_EXEC)) != 0
        || seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1,
                            bits_clear(2, PROT_EXEC)) != 0)
        return false;

    // Entries are made by descriptor-relative opens with exactly these flags,
    // a new file with exactly its mode (no set-id, sticky or execute bit; the
    // umask takes the rest), and directories with exactly theirs. The mode
    // of an open without O_CREAT is not used by the kernel.
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 2, int_equals(2, open_new_file),
                         int_equals(3, staged_file_mode)) != 0
        || seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, int_equals(2, open_directory)) != 0
        || seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mkdirat), 1, int_equals(2, staged_directory_mode)) != 0)
        return false;
    for (const int command : fcntl_commands) {
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1,
                             int_equals(1, static_cast<std::uint32_t>(command))) != 0)
            return false;
    }

    // Space may be allocated for a file the run writes, past its end only:
    // with FALLOC_FL_KEEP_SIZE alone no size changes and no data is punched,
    // zeroed, collapsed or inserted. Only from the start of the file and for
    // at most what one entry may hold, so a reservation never outgrows the
    // per-file limit that the file's data is held to.
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fallocate), 3,
                         int_equals(1, static_cast<std::uint32_t>(FALLOC_FL_KEEP_SIZE)), equals(2, 0),
                         scmp_arg_cmp{3, SCMP_CMP_LE, max_entry_bytes, 0}) != 0)
        return false;

    // Limits may be read (the sync window sizes itself from the descriptor
    // limit), never changed: a new limit is a non-null third argument, and
    // only the process's own (pid 0) are asked for.
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, int_equals(0, 0), equals(2, 0)) != 0)
        return false;

    // abort raises SIGABRT on its own thread; no other process can be named.
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                         int_equals(0, static_cast<std::uint32_t>(getpid()))) != 0)
        return false;

#if defined(__x86_64__)
    if (seccomp_rule_add(filter, SCMP_ACT_TRAP, SCMP_SYS(newfstatat), 0) != 0)
        return false;
#else
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                         int_equals(3, static_cast<std::uint32_t>(AT_EMPTY_PATH))) != 0)
        return false;
#endif
    return add_sanitizer_rules(filter);
}

} // namespace

bool restrict_system_calls()
{
#ifdef VELMORA_LEAK_CHECK
    // The sanitizer runtimes read their process's memory map lazily and start
    // the symbolizer on their first report; both happen now, while they can.
    __sanitizer_sandbox_on_notify(nullptr);
    char frame[64];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%F", frame, sizeof frame);
#endif
#if defined(__x86_64__)
    if (!install_trap_handler())
        return false;
#endif
    // Denied calls fail with EPERM rather than end the process: a C library
    // that tries a newer call falls back to an older one, and a refused run
    // still ends by the protocol.
    const std::unique_ptr<void, filter_release> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
    if (!filter)
        return false;
    // Every thread, present and future, and no way to gain privileges. A call
    // made through another architecture's entry (int 0x80's 32-bit table, the
    // x32 numbers) is refused with the same EPERM instead of ending the
    // process, as libseccomp would by default.
    if (seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1) != 0
        || seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_NNP, 1) != 0
        || seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) != 0)
        return false;
    if (!add_rules(filter.get()))
        return false;
    return seccomp_load(filter.get()) == 0;
}
