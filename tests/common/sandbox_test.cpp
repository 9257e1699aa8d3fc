// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The confinement is process-wide and permanent, so every case runs in a
// child process. Each action runs twice, in two children: once unconfined,
// where it must succeed (so a failure under confinement is the kernel's
// doing, not a broken action), and once after restrict_to_staging.

#include <gtest/gtest.h>

#include <ostream>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/platform.h"
#include "common/sandbox.h"
#include "common/sandbox_linux_rules.h"
#include "common/unique_fd.h"
#include "extract/extract.h"
#include "support/child.h"
#include "support/files.h"
#include "support/staging_scene.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

// ---------------------------------------------------------------------------
// The rules per ABI version.

constexpr std::uint64_t fs_abi1 = (1ULL << 13) - 1; // EXECUTE (bit 0) to MAKE_SYM (bit 12)
constexpr std::uint64_t fs_refer = 1ULL << 13;
constexpr std::uint64_t fs_truncate = 1ULL << 14;
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;
constexpr std::uint64_t net_tcp = (1ULL << 0) | (1ULL << 1);  // BIND_TCP, CONNECT_TCP
constexpr std::uint64_t scope_all = (1ULL << 0) | (1ULL << 1); // ABSTRACT_UNIX_SOCKET, SIGNAL
constexpr std::uint64_t granted = LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG
    | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

struct abi_case {
    const char* name;
    int abi;
    std::uint64_t handled_fs;
    std::uint64_t handled_net;
    std::uint64_t scoped;

    friend void PrintTo(const abi_case& row, std::ostream* out) { *out << row.name; }
};

class RulesForAbi : public ::testing::TestWithParam<abi_case> {};

TEST_P(RulesForAbi, HandleEveryKnownRightAndGrantOnlyWhatExtractionNeeds)
{
    const abi_case c = GetParam();
    const landlock_rules rules = landlock_rules_for(c.abi);
    EXPECT_EQ(rules.handled_fs, c.handled_fs);
    EXPECT_EQ(rules.handled_net, c.handled_net);
    EXPECT_EQ(rules.scoped, c.scoped);
    EXPECT_EQ(rules.granted_fs, granted);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, RulesForAbi,
    ::testing::Values(
        abi_case{"abi1", 1, fs_abi1, 0, 0},
        abi_case{"abi2_refer", 2, fs_abi1 | fs_refer, 0, 0},
        abi_case{"abi3_truncate", 3, fs_abi1 | fs_refer | fs_truncate, 0, 0},
        abi_case{"abi4_tcp", 4, fs_abi1 | fs_refer | fs_truncate, net_tcp, 0},
        abi_case{"abi5_ioctl_dev", 5, fs_abi1 | fs_refer | fs_truncate | fs_ioctl_dev, net_tcp, 0},
        abi_case{"abi6_scopes", 6, fs_abi1 | fs_refer | fs_truncate | fs_ioctl_dev, net_tcp, scope_all},
        abi_case{"abi7_logging_only", 7, fs_abi1 | fs_refer | fs_truncate | fs_ioctl_dev, net_tcp, scope_all},
        abi_case{"abi_newer_than_known", 99, fs_abi1 | fs_refer | fs_truncate | fs_ioctl_dev, net_tcp, scope_all}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RulesForAbi, NewerVersionsHandleMoreNeverFewerAndGrantOnlyHandledRights)
{
    for (int abi = 1; abi < 8; ++abi) {
        const landlock_rules older = landlock_rules_for(abi);
        const landlock_rules newer = landlock_rules_for(abi + 1);
        EXPECT_EQ(older.handled_fs & ~newer.handled_fs, 0u) << abi;
        EXPECT_EQ(older.handled_net & ~newer.handled_net, 0u) << abi;
        EXPECT_EQ(older.scoped & ~newer.scoped, 0u) << abi;
        EXPECT_EQ(older.granted_fs & ~older.handled_fs, 0u) << abi;
    }
}

// ---------------------------------------------------------------------------
// The confinement in force.

// What an action may touch. Everything is made before any child starts.
struct world {
    std::string parent;       // the directory holding staging
    std::string staging;      // an admitted staging directory
    std::string outside_file; // a readable file beside staging
    std::string inner_file;   // a file made below staging before the confinement
    std::string inner_dir;    // a directory made below staging before the confinement
    int staging_fd = -1;      // open as the helper opens it
    int outside_fd = -1;      // the outside file, open for reading beforehand
    int tcp_port = 0;         // a loopback listener of the test process
    sockaddr_un abstract{};   // an abstract UNIX listener of the test process
    socklen_t abstract_length = 0;
};

// Each action answers true when the operation went through.
using action = bool (*)(const world&);

bool make_file_below(const world& w)
{
    unique_fd fd(openat(w.staging_fd, "new.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return fd.valid() && write(fd.get(), "abc", 3) == 3 && fsync(fd.get()) == 0 && fd.close_checked();
}

bool make_tree_below(const world& w)
{
    // The extraction's own walker: directories made and entered, a file made.
    unique_fd fd(open_entry(w.staging_fd, "made/deeper/file.txt", false));
    return fd.valid() && write(fd.get(), "x", 1) == 1 && fsync(fd.get()) == 0 && fd.close_checked()
        && fsync(w.staging_fd) == 0;
}

bool start_write_back_below(const world& w)
{
    // The extraction's early write-back acts on the open descriptor alone, so
    // it needs no right beyond the one that made the file.
    unique_fd fd(openat(w.staging_fd, "streamed.bin", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    static const char block[65'536] = {};
    return fd.valid() && write(fd.get(), block, sizeof block) == static_cast<ssize_t>(sizeof block)
        && start_write_back(fd.get(), 0, sizeof block) && fsync(fd.get()) == 0 && fd.close_checked();
}

bool enter_existing_directory_below(const world& w)
{
    unique_fd fd(open_entry(w.staging_fd, "inner", true));
    return fd.valid();
}

bool read_outside(const world& w)
{
    unique_fd fd(open(w.outside_file.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid();
}

bool list_root(const world&)
{
    unique_fd fd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid();
}

bool read_open_descriptor(const world& w)
{
    char byte = 0;
    return pread(w.outside_fd, &byte, 1, 0) == 1 && byte == 'o';
}

bool read_back_below(const world& w)
{
    unique_fd fd(open(w.inner_file.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid();
}

bool make_file_beside(const world& w)
{
    unique_fd fd(open((w.parent + "/beside.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return fd.valid();
}

bool make_directory_beside(const world& w)
{
    return mkdir((w.parent + "/beside").c_str(), 0700) == 0;
}

bool truncate_below(const world& w)
{
    unique_fd fd(openat(w.staging_fd, "inner.txt", O_WRONLY | O_TRUNC | O_CLOEXEC));
    return fd.valid();
}

bool rename_below(const world& w)
{
    return renameat(w.staging_fd, "inner.txt", w.staging_fd, "renamed.txt") == 0;
}

bool rename_outside_in(const world& w)
{
    return rename(w.outside_file.c_str(), (w.staging + "/moved.txt").c_str()) == 0;
}

bool remove_file_below(const world& w)
{
    return unlinkat(w.staging_fd, "inner.txt", 0) == 0;
}

bool remove_directory_below(const world& w)
{
    return unlinkat(w.staging_fd, "inner", AT_REMOVEDIR) == 0;
}

bool remove_outside(const world& w)
{
    return unlink(w.outside_file.c_str()) == 0;
}

bool link_into_other_directory_below(const world& w)
{
    return linkat(w.staging_fd, "inner.txt", w.staging_fd, "inner/linked.txt", 0) == 0;
}

bool link_within_one_directory_below(const world& w)
{
    return linkat(w.staging_fd, "inner.txt", w.staging_fd, "second-name.txt", 0) == 0;
}

bool link_outside_file_in(const world& w)
{
    return link(w.outside_file.c_str(), (w.staging + "/linked.txt").c_str()) == 0;
}

bool make_symlink_below(const world& w)
{
    return symlinkat("/etc/passwd", w.staging_fd, "link") == 0;
}

bool make_fifo_below(const world& w)
{
    return mkfifoat(w.staging_fd, "fifo", 0600) == 0;
}

bool execute_program(const world&)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        char* const argv[] = {const_cast<char*>("true"), nullptr};
        execv("/bin/true", argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return exit_code_of(status) == 0;
}

bool connect_tcp(const world& w)
{
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(w.tcp_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd.valid() && connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

bool bind_tcp(const world&)
{
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd.valid() && bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

bool connect_abstract_socket(const world& w)
{
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.valid() && connect(fd.get(), reinterpret_cast<const sockaddr*>(&w.abstract), w.abstract_length) == 0;
}

bool signal_outside(const world&)
{
    // Signal 0 only asks whether a signal could be sent; the parent survives.
    return kill(getppid(), 0) == 0;
}

struct confinement_case {
    const char* name;
    action act;
    bool allowed; // whether it still goes through under the confinement

    friend void PrintTo(const confinement_case& row, std::ostream* out) { *out << row.name; }
};

// The staging scene and two listeners.
class arena {
public:
    // False when some part cannot be made; the test then fails.
    [[nodiscard]] bool build()
    {
        if (!scene_.build())
            return false;
        w_.parent = scene_.parent();
        w_.staging = scene_.staging();
        w_.outside_file = scene_.outside_file();
        w_.inner_file = scene_.inner_file();
        w_.staging_fd = scene_.staging_fd();
        w_.outside_fd = scene_.outside_fd();
        return listen_tcp() && listen_abstract();
    }

    // 0: as expected; 1: could not confine; 2: went through; 3: was stopped.
    [[nodiscard]] int run(action act, bool confine, bool expect) const
    {
        const world w = w_;
        return in_child([&] {
            if (confine && restrict_to_staging(w.staging_fd) != sandbox_result::applied)
                return 1;
            const bool went = act(w);
            return went == expect ? 0 : (went ? 2 : 3);
        });
    }

private:
    bool listen_tcp()
    {
        tcp_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (!tcp_.valid() || bind(tcp_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0
            || listen(tcp_.get(), 8) != 0 || getsockname(tcp_.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0)
            return false;
        w_.tcp_port = ntohs(at.sin_port);
        return true;
    }

    bool listen_abstract()
    {
        static int serial = 0;
        unix_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        w_.abstract.sun_family = AF_UNIX;
        const std::string name = "velmora-sandbox-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        // A leading NUL makes the name abstract: no file, only the name.
        std::memcpy(w_.abstract.sun_path + 1, name.data(), name.size());
        w_.abstract_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        return unix_.valid()
            && bind(unix_.get(), reinterpret_cast<const sockaddr*>(&w_.abstract), w_.abstract_length) == 0
            && listen(unix_.get(), 8) == 0;
    }

    staging_scene scene_;
    world w_;
    unique_fd tcp_;
    unique_fd unix_;
};

[[nodiscard]] bool landlock_present()
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi >= 1 || (errno != ENOSYS && errno != EOPNOTSUPP);
}

class Confinement : public ::testing::TestWithParam<confinement_case> {};

TEST_P(Confinement, OnlyCreatingAndFillingEntriesBelowStagingGoesThrough)
{
    if (!landlock_present())
        GTEST_SKIP() << "this kernel has no Landlock";
    const confinement_case c = GetParam();
    // Each twin meets a world of its own: the unconfined one may rename or
    // remove what the confined one needs.
    {
        arena free_run;
        ASSERT_TRUE(free_run.build());
        ASSERT_EQ(free_run.run(c.act, false, true), 0) << "the action fails even without the confinement";
    }
    arena confined;
    ASSERT_TRUE(confined.build());
    EXPECT_EQ(confined.run(c.act, true, c.allowed), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, Confinement,
    ::testing::Values(
        confinement_case{"make_and_write_file_below", make_file_below, true},
        confinement_case{"make_tree_below_with_the_extraction_walker", make_tree_below, true},
        confinement_case{"start_write_back_of_file_below", start_write_back_below, true},
        confinement_case{"enter_existing_directory_below", enter_existing_directory_below, true},
        confinement_case{"read_descriptor_opened_before", read_open_descriptor, true},
        confinement_case{"read_file_outside", read_outside, false},
        confinement_case{"list_root_directory", list_root, false},
        confinement_case{"read_back_file_below", read_back_below, false},
        confinement_case{"make_file_beside_staging", make_file_beside, false},
        confinement_case{"make_directory_beside_staging", make_directory_beside, false},
        confinement_case{"truncate_file_below", truncate_below, false},
        confinement_case{"rename_within_staging", rename_below, false},
        confinement_case{"rename_outside_file_into_staging", rename_outside_in, false},
        confinement_case{"remove_file_below", remove_file_below, false},
        confinement_case{"remove_directory_below", remove_directory_below, false},
        confinement_case{"remove_file_outside", remove_outside, false},
        confinement_case{"link_into_other_directory_below", link_into_other_directory_below, false},
        confinement_case{"link_outside_file_into_staging", link_outside_file_in, false},
        // Landlock treats a second name in the same directory as making a
        // regular file there, which staging must allow; it gives access to
        // nothing the process could not already write.
        confinement_case{"link_within_one_directory_below_is_not_stopped", link_within_one_directory_below, true},
        confinement_case{"make_symbolic_link_below", make_symlink_below, false},
        confinement_case{"make_fifo_below", make_fifo_below, false},
        confinement_case{"execute_program", execute_program, false},
        confinement_case{"connect_tcp_to_loopback_listener", connect_tcp, false},
        confinement_case{"bind_tcp_port", bind_tcp, false},
        confinement_case{"connect_abstract_unix_socket", connect_abstract_socket, false},
        confinement_case{"signal_parent_process", signal_outside, false}),
    [](const auto& row) { return std::string(row.param.name); });


// ---------------------------------------------------------------------------
// Kernels without Landlock, and kernels where it cannot be put in force. A
// seccomp filter answers one Landlock system call with an error, in a child
// and in the helper it starts (filters survive exec).

[[nodiscard]] bool fail_system_call(long number, int error)
{
    // The test process makes only native system calls, so the architecture
    // is not checked.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

struct kernel_case {
    const char* name;
    long number;  // the Landlock system call that fails, or 0 for none
    int error;
    sandbox_result expected;
    bool extracts; // whether the helper still extracts

    friend void PrintTo(const kernel_case& row, std::ostream* out) { *out << row.name; }
};

class KernelSupport : public ::testing::TestWithParam<kernel_case> {};

TEST_P(KernelSupport, WithoutLandlockTheRunGoesOnAndAFailedRestrictionRefuses)
{
    if (!landlock_present())
        GTEST_SKIP() << "this kernel has no Landlock";
    const kernel_case c = GetParam();

    scratch_dir scratch;
    const std::string staging = make_staging(scratch);
    const int result = in_child([&] {
        if (c.number != 0 && !fail_system_call(c.number, c.error))
            return 10;
        unique_fd fd(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return static_cast<int>(restrict_to_staging(fd.get()));
    });
    EXPECT_EQ(result, static_cast<int>(c.expected));

    // The helper itself, on a 7-Zip archive with non-ASCII names.
    const std::string out_path = scratch / "out";
    const std::string err_path = scratch / "err";
    const std::string run_staging = make_staging(scratch, "run");
    const int status = in_child([&] {
        if (c.number != 0 && !fail_system_call(c.number, c.error))
            return 10;
        const helper_run run = run_extract(fixture_path("unicode_names.7z"), run_staging);
        write_file(out_path, {run.out.begin(), run.out.end()});
        write_file(err_path, {run.err.begin(), run.err.end()});
        return run.status;
    });
    if (c.extracts) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_text(out_path), "{\"version\":1,\"entries\":2,\"files\":2,\"bytes\":11}\n");
        EXPECT_EQ(read_text(err_path), "");
        EXPECT_EQ(tree_of(run_staging).size(), 2u);
    } else {
        EXPECT_EQ(status, 2);
        EXPECT_EQ(read_text(out_path), "");
        EXPECT_EQ(read_text(err_path), refusal_line(refusal::limits));
        EXPECT_TRUE(tree_of(run_staging).empty()) << "the reader ran before the refusal";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, KernelSupport,
    ::testing::Values(
        kernel_case{"landlock_in_force", 0, 0, sandbox_result::applied, true},
        kernel_case{"no_system_call", SYS_landlock_create_ruleset, ENOSYS, sandbox_result::unavailable, true},
        kernel_case{"not_enabled_at_boot", SYS_landlock_create_ruleset, EOPNOTSUPP, sandbox_result::unavailable, true},
        kernel_case{"ruleset_refused", SYS_landlock_create_ruleset, EPERM, sandbox_result::failed, false},
        kernel_case{"rule_refused", SYS_landlock_add_rule, EINVAL, sandbox_result::failed, false},
        kernel_case{"restriction_refused", SYS_landlock_restrict_self, EPERM, sandbox_result::failed, false}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
