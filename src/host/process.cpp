// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The helper as a process: started in a process group of its own with its
// two streams on pipes, read under the deadline and the cancel flag while
// the progress is sampled, then its group killed and reaped, and its exit
// judged (protocol.cpp). Longer than the library's other files because the
// child's whole life is one concern: what starts it, reads it and ends it
// share its process group and its two streams, and the progress probe reads
// the same process's /proc entries.

#include "host/host.h"
#include "host/host_internal.h"
#include "host/protocol.h"
#include "host/tree_walk.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/posix.h"

namespace velmora {

namespace {

constexpr auto poll_slice = std::chrono::milliseconds(100);

// Once the helper has exited and its process group was killed, how long the
// group's members may take to die and be reaped.
constexpr auto group_reap_time = std::chrono::seconds(5);

// A pipe whose ends are both above 2, close-on-exec, so that neither can be
// mistaken for a standard stream while the child's descriptors are arranged.
[[nodiscard]] bool make_pipe(fd_guard& read_end, fd_guard& write_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    fd_guard first(ends[0]);
    fd_guard second(ends[1]);
    read_end.reset(fcntl(first.get(), F_DUPFD_CLOEXEC, 3));
    write_end.reset(fcntl(second.get(), F_DUPFD_CLOEXEC, 3));
    return read_end.valid() && write_end.valid();
}

void pause_briefly()
{
    const timespec step{0, 1'000'000};
    nanosleep(&step, nullptr);
}

// True once the helper has exited. It stays a zombie, unreaped, so that its
// pid, which is also the id of its process group, cannot be reused while the
// group is killed.
[[nodiscard]] bool has_exited(pid_t pid)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0)
            return info.si_pid == pid;
        if (errno != EINTR)
            return false;
    }
}

// Ends the helper's process group: every process the helper started and left
// in its group is killed, the helper is reaped (its wait status and resource
// use returned), and its group's members are reaped as they die (they become
// children of a subreaper caller) until none is left. False when a member
// outlives group_reap_time. reaped tells whether the helper's own wait
// status was collected here (a caller's handler that reaps every child may
// have taken it).
[[nodiscard]] bool end_group(pid_t pid, int& wait_status, rusage& usage, bool& reaped)
{
    // The helper is unreaped, alive or a zombie, so the group id is still
    // this group's. A group kill reaches every member, those being forked
    // at that moment included.
    kill(-pid, SIGKILL);
    const pid_t done = retry_interrupted([&] { return wait4(pid, &wait_status, 0, &usage); });
    reaped = done == pid;
    const auto give_up = std::chrono::steady_clock::now() + group_reap_time;
    for (;;) {
        while (waitpid(-pid, nullptr, WNOHANG) > 0) {
        }
        // Signal 0 only asks whether the group still has a member (a dying
        // one, or a zombie of another parent); it sends nothing.
        if (kill(-pid, 0) != 0 && errno == ESRCH)
            return true;
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        pause_briefly();
    }
}

// Sends SIGKILL to every child of this process and to the process group
// each may lead, found through /proc (field 4 of /proc/PID/stat is the
// parent).
void kill_children()
{
    directory_listing proc(fd_guard(open("/proc", directory_flags)));
    const pid_t self = getpid();
    const char* name = nullptr;
    while (proc.next(name)) {
        char* end = nullptr;
        const long pid = std::strtol(name, &end, 10);
        if (end == name || *end != '\0' || pid <= 0)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        fd_guard stat_file(open(path, O_RDONLY | O_CLOEXEC));
        char text[512];
        const ssize_t got = stat_file.valid() ? read(stat_file.get(), text, sizeof text - 1) : -1;
        if (got <= 0)
            continue;
        text[got] = '\0';
        // The name in parentheses may hold anything; the fields follow the last ')'.
        const char* close = std::strrchr(text, ')');
        long parent = 0;
        char state = 0;
        if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2 || parent != self)
            continue;
        kill(static_cast<pid_t>(-pid), SIGKILL);
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

// For a caller with no children of its own: kills and reaps every child,
// so that a descendant of the helper that left its process group, and came
// to this process (a subreaper) when its parent died, is gone too. False
// when one outlives group_reap_time.
[[nodiscard]] bool reap_every_child()
{
    const auto give_up = std::chrono::steady_clock::now() + group_reap_time;
    for (;;) {
        pid_t done = 0;
        while ((done = waitpid(-1, nullptr, WNOHANG)) > 0) {
        }
        if (done < 0 && errno == ECHILD)
            return true;
        if (done < 0 && errno != EINTR)
            return false;
        kill_children();
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        pause_briefly();
    }
}

[[nodiscard]] bool cancelled(const helper_options& options)
{
    return options.cancel != nullptr && *options.cancel != 0;
}

// Samples /proc/<pid> for the progress of a running helper. The snapshot
// descriptor is found by device and inode among the helper's descriptors;
// the helper reads the snapshot positionally until libarchive takes it, so
// its file position is how far the reader has come.
class progress_probe {
public:
    progress_probe(pid_t pid, const struct stat& snapshot) : pid_(pid), device_(snapshot.st_dev), inode_(snapshot.st_ino)
    {
        sample_.archive_size = static_cast<std::uint64_t>(snapshot.st_size);
    }

    [[nodiscard]] const progress& sample()
    {
        const std::string base = "/proc/" + std::to_string(pid_);
        std::uint64_t value = 0;
        if (read_field(base + "/io", "wchar:", value))
            sample_.bytes_written = value;
        if (descriptor_ < 0 || !read_field(base + "/fdinfo/" + std::to_string(descriptor_), "pos:", value)) {
            descriptor_ = find_descriptor(base + "/fd");
            if (descriptor_ < 0 || !read_field(base + "/fdinfo/" + std::to_string(descriptor_), "pos:", value))
                return sample_;
        }
        sample_.archive_read = value;
        return sample_;
    }

private:
    // The number after key at the start of a line of a small /proc file.
    [[nodiscard]] static bool read_field(const std::string& path, std::string_view key, std::uint64_t& value)
    {
        fd_guard file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid())
            return false;
        char buffer[1'024];
        const ssize_t got = read(file.get(), buffer, sizeof buffer - 1);
        if (got <= 0)
            return false;
        std::string_view text(buffer, static_cast<std::size_t>(got));
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view line = text.substr(at, end - at);
            if (take(line, key)) {
                while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                    line.remove_prefix(1);
                return take_number(line, value);
            }
            at = end + 1;
        }
        return false;
    }

    [[nodiscard]] int find_descriptor(const std::string& path) const
    {
        directory_listing listing(fd_guard(open(path.c_str(), directory_flags)));
        const char* name = nullptr;
        while (listing.next(name)) {
            struct stat target{};
            // The magic link leads to the open file itself.
            if (name[0] == '.' || fstatat(listing.descriptor(), name, &target, 0) != 0)
                continue;
            if (target.st_dev == device_ && target.st_ino == inode_)
                return std::atoi(name);
        }
        return -1;
    }

    pid_t pid_;
    dev_t device_;
    ino_t inode_;
    int descriptor_ = -1;
    progress sample_;
};

// A helper started: its process (which leads its own group) and the read
// ends of its standard output and standard error, closed once they end.
struct helper_process {
    pid_t pid = -1;
    fd_guard out;
    fd_guard err;
};

// What the helper wrote on its two streams, each at most max_stream_bytes + 1.
struct helper_streams {
    std::string out;
    std::string err;
};

// The calling thread's affinity narrowed to its first `processors`
// processors while the helper is spawned, which inherits it; restored
// afterwards. Nothing is changed when processors is 0 or the affinity cannot
// be read.
class spawn_affinity {
public:
    explicit spawn_affinity(unsigned processors)
    {
        CPU_ZERO(&saved_);
        if (processors == 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0)
            return;
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        unsigned taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &narrowed);
                ++taken;
            }
        }
        changed_ = sched_setaffinity(0, sizeof narrowed, &narrowed) == 0;
    }
    spawn_affinity(const spawn_affinity&) = delete;
    spawn_affinity& operator=(const spawn_affinity&) = delete;
    ~spawn_affinity()
    {
        if (changed_)
            static_cast<void>(sched_setaffinity(0, sizeof saved_, &saved_));
    }

private:
    cpu_set_t saved_;
    bool changed_ = false;
};

// The descriptor number a handed snapshot has in the helper.
constexpr int handed_snapshot_descriptor = 3;

// Starts `helper --extract|--explain SNAPSHOT STAGING` in directory (the
// caller's working directory for -1) with an empty environment, standard
// input on /dev/null and nothing open above standard error; with a
// snapshot descriptor (the archive under the host's read lease),
// `helper --extract-fd|--explain-fd 3 STAGING` with that open description
// as descriptor 3, the lease with it, and nothing open above it. False with
// the failure in failed when it cannot be started.
[[nodiscard]] bool spawn_helper(const helper_options& options, bool explain, const std::string& snapshot,
                                int snapshot_fd, const std::string& staging, int directory, helper_process& child,
                                result& failed)
{
    if (options.helper.empty()) {
        failed = failure(status::system_error, "no helper path given", EINVAL);
        return false;
    }
    // A working directory set for the child would move a relative path.
    std::string helper = options.helper;
    if (helper.front() != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == nullptr) {
            failed = failure(status::system_error, "cannot resolve the helper path", errno);
            return false;
        }
        helper = std::string(here) + "/" + helper;
    }

    // Above the number it becomes in the child, so that the child's dup2
    // always clears close-on-exec; a duplicate, so the description (and its
    // lease) stays the host's own.
    fd_guard handed;
    if (snapshot_fd >= 0) {
        handed.reset(fcntl(snapshot_fd, F_DUPFD_CLOEXEC, handed_snapshot_descriptor + 1));
        if (!handed.valid()) {
            failed = failure(status::system_error, "cannot hand the snapshot over", errno);
            return false;
        }
    }

    fd_guard out_write, err_write;
    if (!make_pipe(child.out, out_write) || !make_pipe(child.err, err_write)) {
        failed = failure(status::system_error, "cannot create pipes", errno);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        failed = failure(status::system_error, "cannot prepare the helper", ENOMEM);
        return false;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        failed = failure(status::system_error, "cannot prepare the helper", ENOMEM);
        return false;
    }
    sigset_t empty_mask;
    sigset_t all_signals;
    sigemptyset(&empty_mask);
    sigfillset(&all_signals);
    // Ignored signals survive exec: a host that ignores SIGXFSZ must not turn
    // the helper's file-size limit into a silent write error. The helper
    // leads a process group of its own, so that everything it starts can be
    // killed at once after it exits.
    int prepared = posix_spawnattr_setflags(&attributes,
                                            POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    prepared |= posix_spawnattr_setsigmask(&attributes, &empty_mask);
    prepared |= posix_spawnattr_setsigdefault(&attributes, &all_signals);
    prepared |= posix_spawnattr_setpgroup(&attributes, 0);
    prepared |= posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    prepared |= posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    prepared |= posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    if (handed.valid())
        prepared |= posix_spawn_file_actions_adddup2(&actions, handed.get(), handed_snapshot_descriptor);
    if (directory >= 0)
        prepared |= posix_spawn_file_actions_addfchdir_np(&actions, directory);
    prepared |= posix_spawn_file_actions_addclosefrom_np(&actions, handed.valid() ? handed_snapshot_descriptor + 1 : 3);

    const char* mode = handed.valid() ? (explain ? "--explain-fd" : "--extract-fd") : (explain ? "--explain" : "--extract");
    std::string words[] = {helper, mode, handed.valid() ? std::to_string(handed_snapshot_descriptor) : snapshot, staging};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    char* envp[] = {nullptr};
    int spawned = EINVAL;
    if (prepared == 0) {
        const spawn_affinity processors(options.readers);
        spawned = posix_spawn(&child.pid, helper.c_str(), &actions, &attributes, argv, envp);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        failed = failure(status::system_error, "cannot start " + helper, spawned);
        return false;
    }
    return true;
}

// Reads the helper's streams into streams until it exits, even while
// something it started still holds them open. False with the reason in
// early when the run ends before that: cancelled, past the deadline, a poll
// that fails, or more output than the protocol allows. Progress is sampled
// through probe, when there is one, every options.progress_interval.
[[nodiscard]] bool collect(const helper_options& options, helper_process& child,
                           std::optional<progress_probe>& probe, helper_streams& streams, result& early)
{
    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    pollfd fds[2] = {{child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&streams.out, &streams.err};
    fd_guard* owners[2] = {&child.out, &child.err};
    int open_streams = 2;
    char buffer[max_stream_bytes + 1];
    auto next_progress = std::chrono::steady_clock::now() + options.progress_interval;
    for (;;) {
        if (cancelled(options)) {
            early = failure(status::cancelled, "cancelled");
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            early = failure(status::timed_out, "deadline passed");
            return false;
        }
        if (probe) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_progress) {
                // The helper is not reaped yet, so its /proc entry is its own.
                options.on_progress(probe->sample());
                next_progress = now + options.progress_interval;
            }
        }
        const int slice = static_cast<int>(std::min(left, std::chrono::milliseconds(poll_slice)).count());
        if (has_exited(child.pid))
            return true;
        if (open_streams == 0) {
            // Both streams are closed; wait for the exit under the deadline.
            poll(nullptr, 0, slice < 10 ? slice : 10);
            continue;
        }
        if (poll(fds, 2, open_streams == 2 ? slice : std::min(slice, 10)) < 0) {
            if (errno == EINTR)
                continue;
            early = failure(status::system_error, "cannot read from the helper", errno);
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const std::size_t room = max_stream_bytes + 1 - sinks[i]->size();
            const ssize_t got = read(fds[i].fd, buffer, room);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
                if (sinks[i]->size() > max_stream_bytes) {
                    early = failure(status::protocol_error, "more output than the protocol allows");
                    return false;
                }
                continue;
            }
            owners[i]->reset();
            fds[i].fd = -1;
            --open_streams;
        }
    }
}

// Reads what the helper wrote before it exited and is still in the pipes;
// every writer in its group is dead by now, and one outside it cannot hold
// the run up: the rest is read without waiting. False when it is more than
// the protocol allows.
[[nodiscard]] bool drain(helper_process& child, helper_streams& streams)
{
    fd_guard* owners[2] = {&child.out, &child.err};
    std::string* sinks[2] = {&streams.out, &streams.err};
    char buffer[max_stream_bytes + 1];
    for (int i = 0; i < 2; ++i) {
        if (!owners[i]->valid() || fcntl(owners[i]->get(), F_SETFL, O_NONBLOCK) != 0)
            continue;
        for (;;) {
            const std::size_t room = max_stream_bytes + 1 - sinks[i]->size();
            const ssize_t got = read(owners[i]->get(), buffer, room);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            sinks[i]->append(buffer, static_cast<std::size_t>(got));
            if (sinks[i]->size() > max_stream_bytes)
                return false;
        }
    }
    return true;
}

// What the helper's end means: its death by a signal (with the CPU time it
// used), or its exit status with what it wrote (judge); an extraction's
// refusal that a full disk explains is reconsidered.
[[nodiscard]] result judge_end(int wait_status, const rusage& usage, const helper_streams& streams, bool explain,
                               int directory, const std::string& staging)
{
    if (WIFSIGNALED(wait_status)) {
        const auto cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
        const int signal_number = WTERMSIG(wait_status);
        const status outcome = signal_outcome(signal_number, cpu);
        result r = failure(outcome, outcome == status::crashed ? "crashed" : "terminated at a resource limit");
        r.signal = signal_number;
        return r;
    }
    if (!WIFEXITED(wait_status))
        return failure(status::protocol_error, "unexpected wait status");
    result r = judge(WEXITSTATUS(wait_status), streams.out, streams.err, explain);
    if (!explain)
        reconsider_full_disk(r, directory, staging);
    return r;
}

// One run of the helper in either mode; see run_helper, run_explain and
// run_handed.
result run_pass(const helper_options& options, bool explain, const std::string& snapshot, int snapshot_fd,
                const std::string& staging, int directory)
{
    // The snapshot as the helper will see it, for the progress probe.
    struct stat snapshot_status{};
    const bool probing = options.on_progress && !explain && !options.helper.empty()
        && (snapshot_fd >= 0 ? fstat(snapshot_fd, &snapshot_status) == 0
                             : fstatat(directory >= 0 ? directory : AT_FDCWD, snapshot.c_str(), &snapshot_status, 0) == 0);

    helper_process child;
    result r;
    if (!spawn_helper(options, explain, snapshot, snapshot_fd, staging, directory, child, r))
        return r;
    std::optional<progress_probe> probe;
    if (probing)
        probe.emplace(child.pid, snapshot_status);
    helper_streams streams;
    const bool exited = collect(options, child, probe, streams, r);

    // Whatever ended the run, nothing the helper started outlives it.
    int wait_status = 0;
    rusage usage{};
    bool reaped = false;
    bool group_gone = end_group(child.pid, wait_status, usage, reaped);
    if (options.reap_every_child)
        group_gone = reap_every_child() && group_gone;
    if (!exited)
        return r;
    if (!reaped)
        return failure(status::system_error, "cannot wait for the helper", ECHILD);
    if (!group_gone)
        return failure(status::protocol_error, "a process the helper started did not end");
    if (!drain(child, streams))
        return failure(status::protocol_error, "more output than the protocol allows");
    return judge_end(wait_status, usage, streams, explain, directory, staging);
}

} // namespace

result run_helper(const helper_options& options, const std::string& snapshot, const std::string& staging,
                  int directory)
{
    return run_pass(options, false, snapshot, -1, staging, directory);
}

result run_explain(const helper_options& options, const std::string& snapshot, const std::string& staging,
                   int directory)
{
    return run_pass(options, true, snapshot, -1, staging, directory);
}

result run_handed(const helper_options& options, bool explain, int snapshot_fd, const std::string& staging,
                  int directory)
{
    return run_pass(options, explain, "", snapshot_fd, staging, directory);
}

} // namespace velmora
