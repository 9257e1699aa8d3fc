// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "host/host.h"
#include "host/host_internal.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <limits>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velmora {
namespace {

struct sentence_row {
    reason code;
    const char* text;
};

// The helper's refusal sentences, byte for byte; a test holds this table
// against the helper's own.
constexpr std::array<sentence_row, 17> sentences{{
    {reason::limits, "Required decoder resource limits could not be established."},
    {reason::usage, "Usage: velmora-archive-helper --extract private-snapshot private-staging"},
    {reason::input, "Input must be one regular archive below 256 MB."},
    {reason::envelope, "Archive envelope is incomplete, encrypted, unsafe, or unsupported."},
    {reason::names, "7-Zip metadata contains invalid, ambiguous, encrypted or unsupported names."},
    {reason::staging, "Staging must be a new private empty directory."},
    {reason::reader_memory, "Archive reader memory unavailable."},
    {reason::reader_open, "Unsupported or corrupt 7-Zip/RAR archive."},
    {reason::header, "Archive header is corrupt, encrypted, or unsupported."},
    {reason::format, "Only 7-Zip, RAR and RAR5 are accepted here."},
    {reason::entry_kind, "Links, special files, sparse or encrypted entries are not accepted."},
    {reason::size_limit, "Archive exceeds the per-file or total expansion limit."},
    {reason::ratio_limit, "Archive expansion ratio exceeds the safety limit."},
    {reason::path, "Archive contains an unsafe, duplicate or conflicting UTF-8 path."},
    {reason::create, "Cannot create a unique staged file safely."},
    {reason::content, "Archive content is corrupt, truncated, encrypted, or exceeds its declared size."},
    {reason::end_marker, "Archive did not finish with a clean unencrypted end marker."},
}};

// A helper that writes more than this on either stream is outside its
// protocol; the longest legitimate line is well below it.
constexpr std::size_t max_stream_bytes = 4'096; // inclusive
constexpr int max_remove_depth = 512;           // inclusive
constexpr std::size_t copy_chunk = 65'536;
constexpr auto poll_slice = std::chrono::milliseconds(100);

// A descriptor closed when it goes out of scope.
class fd_guard {
public:
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    ~fd_guard() { reset(); }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    // Closes now and reports whether close succeeded.
    [[nodiscard]] bool close_checked()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int fd_;
};

[[nodiscard]] bool take(std::string_view& rest, std::string_view literal)
{
    if (rest.substr(0, literal.size()) != literal)
        return false;
    rest.remove_prefix(literal.size());
    return true;
}

// A decimal number without sign or leading zeros that fits 64 bits.
[[nodiscard]] bool take_number(std::string_view& rest, std::uint64_t& value)
{
    std::size_t digits = 0;
    std::uint64_t total = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        const auto digit = static_cast<std::uint64_t>(rest[digits] - '0');
        if (total > (max - digit) / 10)
            return false;
        total = total * 10 + digit;
        ++digits;
    }
    if (digits == 0 || (digits > 1 && rest[0] == '0'))
        return false;
    rest.remove_prefix(digits);
    value = total;
    return true;
}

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

void reap(pid_t pid, int& wait_status)
{
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
}

void kill_and_reap(pid_t pid)
{
    // The child is not reaped yet, so its pid cannot have been reused.
    kill(pid, SIGKILL);
    int ignored = 0;
    reap(pid, ignored);
}

[[nodiscard]] bool cancelled(const helper_options& options)
{
    return options.cancel != nullptr && *options.cancel != 0;
}

result failure(status outcome, std::string detail, int error = 0)
{
    result r;
    r.outcome = outcome;
    r.detail = std::move(detail);
    r.error = error;
    // A full disk or an exhausted quota is the caller's to fix, whichever
    // step met it.
    if (outcome == status::system_error && (error == ENOSPC || error == EDQUOT))
        r.why = reason::no_space;
    return r;
}

// Which of its two resources the file system holding directory has run out
// of for this process: "blocks", "inodes", or nullptr while both remain.
// f_bavail and f_favail already leave out what only a privileged process may
// use; a file system that keeps no inode count (f_files 0, as btrfs) never
// runs out of inodes.
[[nodiscard]] const char* exhausted_resource(int directory)
{
    struct statvfs space{};
    if (fstatvfs(directory, &space) != 0)
        return nullptr;
    if (space.f_blocks > 0 && space.f_bavail == 0)
        return "blocks";
    if (space.f_files > 0 && space.f_favail == 0)
        return "inodes";
    return nullptr;
}

// A refusal that a full file system explains becomes a local failure. Only
// the two sentences a write or a creation can cause are reconsidered; the
// staging tree is still there, so the space it holds is still taken.
void reconsider_full_disk(result& r, int directory, const std::string& staging)
{
    if (r.outcome != status::refused || (r.why != reason::create && r.why != reason::content))
        return;
    fd_guard inner(openat(directory >= 0 ? directory : AT_FDCWD, staging.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.valid())
        return;
    if (const char* resource = exhausted_resource(inner.get())) {
        r.outcome = status::system_error;
        r.why = reason::no_space;
        r.error = ENOSPC;
        r.detail = std::string("no free ") + resource + " left on the destination's file system";
    }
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
        DIR* stream = opendir(path.c_str());
        if (stream == nullptr)
            return -1;
        int found = -1;
        while (const dirent* entry = readdir(stream)) {
            struct stat target{};
            // The magic link leads to the open file itself.
            if (entry->d_name[0] == '.' || fstatat(dirfd(stream), entry->d_name, &target, 0) != 0)
                continue;
            if (target.st_dev == device_ && target.st_ino == inode_) {
                found = std::atoi(entry->d_name);
                break;
            }
        }
        closedir(stream);
        return found;
    }

    pid_t pid_;
    dev_t device_;
    ino_t inode_;
    int descriptor_ = -1;
    progress sample_;
};

// Judges what a helper that exited normally left on its two streams.
result judge(int exit_status, const std::string& out, const std::string& err)
{
    result r;
    if (exit_status == 0) {
        if (!err.empty() || !parse_summary(out, r.totals))
            return failure(status::protocol_error, "status 0 without exactly one summary line");
        r.outcome = status::extracted;
        return r;
    }
    if (exit_status == 2) {
        if (!out.empty() || err.empty() || err.back() != '\n'
            || err.find('\n') != err.size() - 1)
            return failure(status::protocol_error, "status 2 without exactly one sentence");
        r.outcome = status::refused;
        r.sentence = err.substr(0, err.size() - 1);
        r.why = reason_of(r.sentence);
        return r;
    }
    return failure(status::protocol_error, "exit status " + std::to_string(exit_status));
}

// Strips trailing slashes and splits into the directory to open and the
// final name; false when no usable final name remains.
[[nodiscard]] bool split_destination(const std::string& destination, std::string& parent, std::string& name)
{
    std::string path = destination;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        parent = ".";
        name = path;
    } else {
        parent = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    return !name.empty() && name != "." && name != "..";
}

// Creates a new 0700 directory with an unpredictable name below parent.
[[nodiscard]] bool make_work_directory(int parent, std::string& name)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint32_t random = 0;
        if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return false;
        char candidate[32];
        std::snprintf(candidate, sizeof candidate, ".velmora-extract-%08x", static_cast<unsigned>(random));
        if (mkdirat(parent, candidate, 0700) == 0) {
            name = candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Copies exactly size bytes from source to a new file below directory.
[[nodiscard]] bool copy_snapshot(int source, std::uint64_t size, int directory, const char* name)
{
    fd_guard target(openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid())
        return false;
    std::vector<char> buffer(copy_chunk);
    std::uint64_t remaining = size;
    while (remaining > 0) {
        const std::size_t want = remaining < copy_chunk ? static_cast<std::size_t>(remaining) : copy_chunk;
        const ssize_t got = read(source, buffer.data(), want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO; // the archive shrank while it was copied
            return false;
        }
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(got)) {
            const ssize_t put = write(target.get(), buffer.data() + written, static_cast<std::size_t>(got) - written);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            written += static_cast<std::size_t>(put);
        }
        remaining -= static_cast<std::uint64_t>(got);
    }
    return target.close_checked();
}

[[nodiscard]] bool make_staging(int directory, const char* name)
{
    if (mkdirat(directory, name, 0700) != 0)
        return false;
    fd_guard staging(openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Exactly 0700 whatever the caller's umask.
    return staging.valid() && fchmod(staging.get(), 0700) == 0;
}

[[nodiscard]] bool remove_below(int directory, const char* name, int depth)
{
    if (unlinkat(directory, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;
    if (depth >= max_remove_depth)
        return false;
    constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fd_guard inner(openat(directory, name, directory_flags));
    if (!inner.valid() && errno == EACCES) {
        // An unreadable directory of ours: make it ours to list again. The
        // change never follows a link.
        if (fchmodat(directory, name, 0700, AT_SYMLINK_NOFOLLOW) == 0)
            inner.reset(openat(directory, name, directory_flags));
    }
    if (!inner.valid())
        return errno == ENOENT;
    // Removing entries needs write and search permission on their directory.
    if (fchmod(inner.get(), 0700) != 0)
        return false;
    // Read a batch of names, remove them, and read again until the directory
    // is empty, so that removal never races the directory stream.
    for (;;) {
        const int copy = fcntl(inner.get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return false;
        DIR* stream = fdopendir(copy);
        if (stream == nullptr) {
            close(copy);
            return false;
        }
        std::vector<std::string> names;
        while (const dirent* entry = readdir(stream)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        closedir(stream);
        if (names.empty())
            break;
        for (const std::string& entry : names) {
            if (!remove_below(inner.get(), entry.c_str(), depth + 1))
                return false;
        }
    }
    inner.reset();
    return unlinkat(directory, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Renames DESTINATION back to "staging" in the work directory, where the
// clean-up removes it; "" on success, else what went wrong, for people.
// Only the directory this run promoted is taken: something that replaced
// DESTINATION meanwhile is put back where it was.
std::string take_back(int parent, const std::string& name, const struct stat& promoted, int work,
                      const std::string& destination)
{
    std::string problem;
    struct stat taken{};
    if (renameat2(parent, name.c_str(), work, "staging", RENAME_NOREPLACE) != 0) {
        problem = "cannot take back " + destination;
    } else if (fstatat(work, "staging", &taken, AT_SYMLINK_NOFOLLOW) != 0 || taken.st_dev != promoted.st_dev
               || taken.st_ino != promoted.st_ino) {
        problem = renameat2(work, "staging", parent, name.c_str(), RENAME_NOREPLACE) != 0
            ? "cannot restore " + destination
            : destination + " was replaced";
    }
    fsync(parent);
    return problem;
}

} // namespace

reason reason_of(std::string_view sentence)
{
    for (const sentence_row& row : sentences) {
        if (sentence == row.text)
            return row.code;
    }
    return reason::unknown;
}

const char* sentence_of(reason code)
{
    for (const sentence_row& row : sentences) {
        if (row.code == code)
            return row.text;
    }
    return "";
}

const char* reason_name(reason code)
{
    switch (code) {
    case reason::none: return "none";
    case reason::limits: return "limits";
    case reason::usage: return "usage";
    case reason::input: return "input";
    case reason::envelope: return "envelope";
    case reason::names: return "names";
    case reason::staging: return "staging";
    case reason::reader_memory: return "reader_memory";
    case reason::reader_open: return "reader_open";
    case reason::header: return "header";
    case reason::format: return "format";
    case reason::entry_kind: return "entry_kind";
    case reason::size_limit: return "size_limit";
    case reason::ratio_limit: return "ratio_limit";
    case reason::path: return "path";
    case reason::create: return "create";
    case reason::content: return "content";
    case reason::end_marker: return "end_marker";
    case reason::unknown: return "unknown";
    case reason::no_space: return "no_space";
    }
    return "";
}

bool parse_summary(std::string_view line, summary& out)
{
    summary totals;
    std::uint64_t version = 0;
    if (!take(line, "{\"version\":") || !take_number(line, version) || version != 1
        || !take(line, ",\"entries\":") || !take_number(line, totals.entries)
        || !take(line, ",\"files\":") || !take_number(line, totals.files)
        || !take(line, ",\"bytes\":") || !take_number(line, totals.bytes)
        || !take(line, "}\n") || !line.empty())
        return false;
    // Every file is an entry.
    if (totals.files > totals.entries)
        return false;
    out = totals;
    return true;
}

std::string summary_line(const summary& totals)
{
    return "{\"version\":1,\"entries\":" + std::to_string(totals.entries) + ",\"files\":"
        + std::to_string(totals.files) + ",\"bytes\":" + std::to_string(totals.bytes) + "}\n";
}

const char* status_name(status code)
{
    switch (code) {
    case status::extracted: return "extracted";
    case status::refused: return "refused";
    case status::resource_limit: return "resource limit";
    case status::timed_out: return "timed out";
    case status::protocol_error: return "protocol error";
    case status::destination_exists: return "destination exists";
    case status::cancelled: return "cancelled";
    case status::system_error: return "system error";
    case status::crashed: return "crashed";
    }
    return "unknown";
}

status signal_outcome(int signal, std::chrono::microseconds cpu_time)
{
    if (signal == SIGXCPU || signal == SIGXFSZ)
        return status::resource_limit;
    // The kernel checks the limit on its clock ticks and reports a little
    // past it; a SIGKILL well before it came from something else.
    constexpr auto tick_slack = std::chrono::milliseconds(50);
    if (signal == SIGKILL && cpu_time + tick_slack >= helper_cpu_limit)
        return status::resource_limit;
    return status::crashed;
}

result run_helper(const helper_options& options, const std::string& snapshot, const std::string& staging,
                  int directory)
{
    if (options.helper.empty())
        return failure(status::system_error, "no helper path given", EINVAL);
    // A working directory set for the child would move a relative path.
    std::string helper = options.helper;
    if (helper.front() != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == nullptr)
            return failure(status::system_error, "cannot resolve the helper path", errno);
        helper = std::string(here) + "/" + helper;
    }

    // The snapshot as the helper will see it, for the progress probe.
    struct stat snapshot_status{};
    const bool probing = options.on_progress
        && fstatat(directory >= 0 ? directory : AT_FDCWD, snapshot.c_str(), &snapshot_status, 0) == 0;

    fd_guard out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write))
        return failure(status::system_error, "cannot create pipes", errno);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return failure(status::system_error, "cannot prepare the helper", ENOMEM);
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return failure(status::system_error, "cannot prepare the helper", ENOMEM);
    }
    sigset_t empty_mask;
    sigset_t all_signals;
    sigemptyset(&empty_mask);
    sigfillset(&all_signals);
    // Ignored signals survive exec: a host that ignores SIGXFSZ must not turn
    // the helper's file-size limit into a silent write error.
    int prepared = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    prepared |= posix_spawnattr_setsigmask(&attributes, &empty_mask);
    prepared |= posix_spawnattr_setsigdefault(&attributes, &all_signals);
    prepared |= posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    prepared |= posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    prepared |= posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    if (directory >= 0)
        prepared |= posix_spawn_file_actions_addfchdir_np(&actions, directory);
    prepared |= posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string words[] = {helper, "--extract", snapshot, staging};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    int spawned = prepared == 0 ? posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv, envp) : EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    out_write.reset();
    err_write.reset();
    if (spawned != 0)
        return failure(status::system_error, "cannot start " + helper, spawned);

    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    std::string out;
    std::string err;
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    fd_guard* owners[2] = {&out_read, &err_read};
    int open_streams = 2;
    char buffer[max_stream_bytes + 1];
    int wait_status = 0;
    rusage usage{};
    bool exited = false;
    std::optional<progress_probe> probe;
    if (probing)
        probe.emplace(pid, snapshot_status);
    auto next_progress = std::chrono::steady_clock::now() + options.progress_interval;

    for (;;) {
        if (cancelled(options)) {
            kill_and_reap(pid);
            return failure(status::cancelled, "cancelled");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill_and_reap(pid);
            return failure(status::timed_out, "deadline passed");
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
        if (open_streams == 0) {
            // Both streams are closed; wait for the exit under the deadline.
            const pid_t done = wait4(pid, &wait_status, WNOHANG, &usage);
            if (done == pid) {
                exited = true;
                break;
            }
            if (done < 0 && errno != EINTR) {
                return failure(status::system_error, "cannot wait for the helper", errno);
            }
            poll(nullptr, 0, slice < 10 ? slice : 10);
            continue;
        }
        if (poll(fds, 2, slice) < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            kill_and_reap(pid);
            return failure(status::system_error, "cannot read from the helper", error);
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
                    kill_and_reap(pid);
                    return failure(status::protocol_error, "more output than the protocol allows");
                }
                continue;
            }
            owners[i]->reset();
            fds[i].fd = -1;
            --open_streams;
        }
    }
    if (!exited)
        return failure(status::system_error, "cannot wait for the helper");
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
    result r = judge(WEXITSTATUS(wait_status), out, err);
    reconsider_full_disk(r, directory, staging);
    return r;
}

result extract_to(const helper_options& options, const std::string& archive, const std::string& destination)
{
    std::string parent_path;
    std::string name;
    if (!split_destination(destination, parent_path, name))
        return failure(status::system_error, "the destination must end in a name", EINVAL);

    // Admission before any copy: no final link, no waiting on a FIFO, only a
    // regular file of a size the helper admits.
    fd_guard source(open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat source_status{};
    // A final link (ELOOP) and a socket (ENXIO) are there but are no archive.
    if (!source.valid() && errno != ELOOP && errno != ENXIO)
        return failure(status::system_error, "cannot open " + archive, errno);
    if (!source.valid() || fstat(source.get(), &source_status) != 0 || !S_ISREG(source_status.st_mode)
        || source_status.st_size <= 0 || static_cast<std::uint64_t>(source_status.st_size) > max_archive_size) {
        result r;
        r.outcome = status::refused;
        r.why = reason::input;
        r.sentence = sentence_of(reason::input);
        return r;
    }
    const auto size = static_cast<std::uint64_t>(source_status.st_size);

    fd_guard parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return failure(status::system_error, "cannot open " + parent_path, errno);
    struct stat existing{};
    if (fstatat(parent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return failure(status::destination_exists, destination + " exists", EEXIST);
    if (errno != ENOENT)
        return failure(status::system_error, "cannot examine " + destination, errno);

    std::string work_name;
    if (!make_work_directory(parent.get(), work_name))
        return failure(status::system_error, "cannot create a work directory in " + parent_path, errno);
    const std::string work_path = parent_path + "/" + work_name;

    result r;
    {
        fd_guard work(openat(parent.get(), work_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!work.valid() || fchmod(work.get(), 0700) != 0)
            r = failure(status::system_error, "cannot open " + work_path, errno);
        else if (!copy_snapshot(source.get(), size, work.get(), "snapshot"))
            r = failure(status::system_error, "cannot copy " + archive, errno);
        else if (!make_staging(work.get(), "staging"))
            r = failure(status::system_error, "cannot create the staging directory in " + work_path, errno);
        else
            r = run_helper(options, "snapshot", "staging", work.get());
        source.reset();

        // The order keeps both promises: the tree is in place before it is
        // announced, and nothing but an empty work directory can fail to go
        // after the announcement, so a run that says "extracted" has
        // nothing left to undo and one that cannot say it takes the tree back.
        struct stat promoted{};
        bool in_place = false;
        if (r.outcome == status::extracted) {
            if (renameat2(work.get(), "staging", parent.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
                const int error = errno;
                r = error == EEXIST ? failure(status::destination_exists, destination + " exists", error)
                                    : failure(status::system_error, "cannot rename to " + destination, error);
            } else {
                fsync(parent.get()); // durability only; the rename has happened either way
                in_place = fstatat(parent.get(), name.c_str(), &promoted, AT_SYMLINK_NOFOLLOW) == 0;
                if (!in_place)
                    r = failure(status::system_error, "cannot examine " + destination, errno);
            }
        }
        // Emptied through its own descriptor, so that a work directory
        // renamed away and replaced meanwhile costs the replacement nothing.
        int removal_error = 0;
        if (work.valid() && !remove_tree_at(work.get(), "snapshot"))
            removal_error = errno != 0 ? errno : EIO;
        int announce_error = 0;
        if (in_place && removal_error == 0 && options.announce)
            announce_error = options.announce(r);
        if (in_place && (removal_error != 0 || announce_error != 0)) {
            const std::string problem = take_back(parent.get(), name, promoted, work.get(), destination);
            r = removal_error != 0 ? failure(status::system_error, "cannot remove " + work_path, removal_error)
                                   : failure(status::system_error, "cannot write the summary", announce_error);
            r.why = reason::none; // a full output is no full destination
            if (!problem.empty())
                r.detail += ", and " + problem;
        }
        if (work.valid() && !remove_tree_at(work.get(), "staging") && removal_error == 0)
            removal_error = errno != 0 ? errno : EIO;
        if (removal_error != 0)
            return failure(status::system_error, "cannot remove " + work_path, removal_error);
    }
    if (unlinkat(parent.get(), work_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT
        && r.outcome != status::extracted) {
        // After an announcement the run stands; an empty directory that
        // cannot go is all it leaves.
        const int error = errno;
        r = failure(status::system_error, "cannot remove " + work_path, error);
    }
    return r;
}

bool remove_tree_at(int directory, const char* name)
{
    return remove_below(directory, name, 0);
}

} // namespace velmora
