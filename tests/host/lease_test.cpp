// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// extract_to's snapshot without a copy: a regular archive goes to the helper
// as the host's own open description under a read lease, and an archive
// that cannot be leased (here: open for writing elsewhere) is copied as
// before. A writer who tries to open the archive while a helper reads it
// voids the run, must wait until the run is over, and finds the archive as
// it was; the lease's notice of that writer never reaches the caller as a
// signal (SIGIO would end this test's process).

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.h"
#include "host/host.h"
#include "host/program.h"
#include "support/child.h"
#include "support/failing_call.h"
#include "support/files.h"

namespace {

using velmora::status;

std::vector<std::uint8_t> script(const std::string& text)
{
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0); // the stand-in reads its command up to here
    return bytes;
}

velmora::helper_options fake_options()
{
    velmora::helper_options options;
    options.helper = fake_helper();
    return options;
}

TEST(ArchiveLease, TheHelperGetsTheArchiveItselfWhereItCanBeLeased)
{
    struct lease_case {
        const char* name;
        const char* command;
        bool open_for_writing; // elsewhere, for the whole run: no lease can be taken
        status expected;
    };
    const lease_case cases[] = {
        // Descriptor 3, holding the lease, and nothing else above 2.
        {"leased, handed over", "handed\n", false, status::extracted},
        {"leased, the stand-in's checks", "inspect\n", false, status::extracted},
        // A 0600 copy by its relative name, as before leases.
        {"open for writing, copied", "inspect\n", true, status::extracted},
        {"open for writing, so not handed", "handed\n", true, status::protocol_error},
    };
    for (const lease_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        write_file(dir / "archive", script(c.command));
        const unique_fd writer(c.open_for_writing ? open((dir / "archive").c_str(), O_WRONLY | O_CLOEXEC) : -1);
        ASSERT_EQ(writer.valid(), c.open_for_writing);
        const velmora::result r = velmora::extract_to(fake_options(), dir / "archive", dir / "out");
        EXPECT_EQ(r.outcome, c.expected) << r.detail;
        EXPECT_EQ(names_in(dir.path()), (c.expected == status::extracted ? std::vector<std::string>{"archive", "out"}
                                                                        : std::vector<std::string>{"archive"}));
    }
}

TEST(ArchiveLease, AWriterDuringTheRunVoidsIt)
{
    scratch_dir dir;
    const std::vector<std::uint8_t> bytes = script("open-for-writing\n");
    write_file(dir / "archive", bytes);
    const velmora::result r = velmora::extract_to(fake_options(), dir / "archive", dir / "out");
    EXPECT_EQ(r.outcome, status::system_error);
    EXPECT_EQ(r.error, EBUSY);
    EXPECT_EQ(r.detail, dir / "archive" + " was opened for writing or truncated while it was extracted");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"archive"}) << "nothing promoted, nothing left";
    EXPECT_EQ(read_file(dir / "archive"), bytes);
}

// The host's progress samples come only while the helper runs: in none of
// them has the writer's open returned.
TEST(ArchiveLease, AWaitingWriterGoesOnOnlyOnceTheHelperIsGone)
{
    scratch_dir dir;
    // The stand-in copies its snapshot in four quarters with pauses between.
    const std::string text = "slow " + std::string(100'000, 's') + "\n";
    write_file(dir / "archive", script(text));
    std::atomic<bool> waiting{false};
    std::atomic<bool> opened{false};
    std::atomic<int> open_error{0};
    int samples_while_waiting = 0;
    bool opened_while_running = false;
    velmora::helper_options options = fake_options();
    options.progress_interval = std::chrono::milliseconds(100);
    options.on_progress = [&](const velmora::progress&) {
        if (waiting) {
            ++samples_while_waiting;
            opened_while_running = opened_while_running || opened;
        }
    };
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        waiting = true;
        const int fd = open((dir / "archive").c_str(), O_WRONLY | O_CLOEXEC);
        open_error = fd < 0 ? errno : 0;
        opened = true;
        if (fd >= 0)
            close(fd);
    });
    const velmora::result r = velmora::extract_to(options, dir / "archive", dir / "out");
    writer.join();
    EXPECT_EQ(open_error, 0);
    EXPECT_GT(samples_while_waiting, 0) << "the stand-in runs for about a second";
    EXPECT_FALSE(opened_while_running);
    EXPECT_EQ(r.outcome, status::system_error) << r.detail;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"archive"});
}

// The lease's child is waited for by its own pid and no other: when it
// cannot be made the archive is copied and the caller's own children are
// left to the caller; when it cannot be waited for the run does not wait
// forever.
TEST(ArchiveLease, WithoutItsChildTheArchiveIsCopiedAndTheCallersChildrenAreLeftAlone)
{
    constexpr std::uint32_t fork_flags = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;
    struct child_case {
        const char* name;
        long refused;             // system call refused with EPERM
        std::uint32_t flags;      // its first argument, 0 for any
        velmora::status expected; // of extract_to
    };
    const child_case cases[] = {
        {"fork refused", SYS_clone, fork_flags, status::extracted},
        // Nothing can be waited for, the helper's end included: a local
        // failure, answered without waiting forever.
        {"waiting refused", SYS_wait4, 0, status::system_error},
    };
    for (const child_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        write_file(dir / "archive", script("inspect\n"));
        const int status = in_child([&] {
            alarm(30); // a wait that never ends shows as SIGALRM
            // The caller's own child, still running when the lease is tried.
            const pid_t own = fork();
            if (own == 0) {
                usleep(200'000);
                _exit(7);
            }
            if (own < 0 || !(c.flags != 0 ? refuse_system_call(c.refused, EPERM, 0, c.flags)
                                          : refuse_system_call(c.refused, EPERM)))
                return 1;
            const velmora::result r = velmora::extract_to(fake_options(), dir / "archive", dir / "out");
            if (r.outcome != c.expected)
                return 10 + static_cast<int>(r.outcome);
            if (c.refused == SYS_wait4)
                return 0;
            int own_status = 0;
            const pid_t waited = waitpid(own, &own_status, 0);
            return waited == own && WIFEXITED(own_status) && WEXITSTATUS(own_status) == 7 ? 0 : 3;
        });
        EXPECT_EQ(status, 0);
        if (c.expected == status::extracted) {
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"archive", "out"}));
        }
    }
}

} // namespace
