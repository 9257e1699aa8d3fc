// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "host/host.h"
#include "host/archive_input.h"
#include "host/archive_lease.h"
#include "host/host_internal.h"
#include "host/subreaper.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/limits.h"
#include "common/posix.h"
#include "common/shown_text.h"

namespace velmora {

// The public header cannot include the helper's limits; the two must agree.
static_assert(max_archive_size == max_snapshot_bytes, "the host admits what the helper admits");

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
constexpr std::size_t copy_chunk = 65'536;
constexpr auto poll_slice = std::chrono::milliseconds(100);

// Once the helper has exited and its process group was killed, how long the
// group's members may take to die and be reaped.
constexpr auto group_reap_time = std::chrono::seconds(5);

constexpr char work_prefix[] = ".velmora-extract-";
constexpr std::size_t work_suffix_digits = 8;
constexpr char lock_name[] = "lock";
constexpr char snapshot_name[] = "snapshot";
constexpr char staging_name[] = "staging";
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

// Judges what a helper that exited normally left on its two streams. The
// diagnostic pass adds one printable line on standard output to a refusal.
result judge(int exit_status, const std::string& out, const std::string& err, bool explain)
{
    result r;
    if (exit_status == 2 && explain) {
        if (out.empty() || out.size() > max_explanation_bytes || out.back() != '\n'
            || out.find('\n') != out.size() - 1 || !printable(std::string_view(out).substr(0, out.size() - 1)))
            return failure(status::protocol_error, "status 2 without exactly one printable explanation line");
        r.explanation = out.substr(0, out.size() - 1);
        if (err.empty() || err.back() != '\n' || err.find('\n') != err.size() - 1)
            return failure(status::protocol_error, "status 2 without exactly one sentence");
        r.outcome = status::refused;
        r.sentence = err.substr(0, err.size() - 1);
        r.why = reason_of(r.sentence);
        return r;
    }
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
        const ssize_t got = retry_interrupted([&] { return read(source, buffer.data(), want); });
        if (got <= 0) {
            if (got == 0)
                errno = EIO; // the archive shrank while it was copied
            return false;
        }
        if (!write_all(target.get(), buffer.data(), static_cast<std::size_t>(got)))
            return false;
        remaining -= static_cast<std::uint64_t>(got);
    }
    return target.close_checked();
}

[[nodiscard]] bool make_staging(int directory, const char* name)
{
    if (mkdirat(directory, name, 0700) != 0)
        return false;
    fd_guard staging(openat(directory, name, directory_flags));
    // Exactly 0700 whatever the caller's umask, and without a set-group-ID
    // bit that directories made below would inherit.
    return staging.valid() && fchmod(staging.get(), 0700) == 0;
}

[[nodiscard]] bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Clears the immutable and append-only flags of the node open on fd, which
// keep it, or what is in it, from being removed (a caller with the right to
// clear them, as root has, can remove such a tree). True when it had neither
// or they were cleared.
[[nodiscard]] bool unlock_node(int fd)
{
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return true; // a file system without flags has none to clear
    if ((flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0)
        return true;
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

// Unlinks name below directory; a file that is immutable or append-only has
// those flags cleared first where this process may.
[[nodiscard]] bool unlink_unlocked(int directory, const char* name)
{
    if (unlinkat(directory, name, 0) == 0)
        return true;
    if (errno != EPERM)
        return false;
    const int refused = errno;
    fd_guard node(openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status{};
    if (node.valid() && fstat(node.get(), &status) == 0 && S_ISREG(status.st_mode) && unlock_node(node.get())) {
        node.reset();
        return unlinkat(directory, name, 0) == 0;
    }
    errno = refused;
    return false;
}

// Whether the directory open on fd (status its fstat), found below parent,
// is the root of a mount of its own: another file system, or a bind mount
// of any directory.
[[nodiscard]] bool is_mount_root(int parent, int fd, const struct stat& status)
{
    struct stat above{};
    struct statx mount_root{};
    constexpr std::uint64_t attribute_mount_root = 0x00002000; // STATX_ATTR_MOUNT_ROOT, Linux 5.8
    return fstat(parent, &above) != 0 || above.st_dev != status.st_dev
        || (statx(fd, "", AT_EMPTY_PATH, 0, &mount_root) == 0
            && (mount_root.stx_attributes_mask & mount_root.stx_attributes & attribute_mount_root) != 0);
}

// Removes the directory name below directory when it is empty; one that is
// immutable or append-only has those flags cleared first where this process
// may. False with errno as rmdir gives it otherwise.
[[nodiscard]] bool rmdir_unlocked(int directory, const char* name)
{
    if (unlinkat(directory, name, AT_REMOVEDIR) == 0)
        return true;
    if (errno != EPERM)
        return false;
    fd_guard node(openat(directory, name, directory_flags));
    int flags = 0;
    if (!node.valid() || ioctl(node.get(), FS_IOC_GETFLAGS, &flags) != 0
        || (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0 || !unlock_node(node.get())) {
        errno = EPERM;
        return false;
    }
    node.reset();
    return unlinkat(directory, name, AT_REMOVEDIR) == 0;
}

// Opens name below parent as a directory to empty: no link followed, on the
// same file system and mount as parent (a mount point's contents are
// another tree's, never emptied: ENOTEMPTY), made searchable and writable
// for its owner first when it is not, and its immutable and append-only
// flags cleared where this process may.
[[nodiscard]] int open_to_empty(int parent, const char* name, struct stat& status)
{
    fd_guard inner(openat(parent, name, directory_flags));
    if (!inner.valid() && errno == EACCES && fchmodat(parent, name, 0700, AT_SYMLINK_NOFOLLOW) == 0)
        inner.reset(openat(parent, name, directory_flags));
    if (!inner.valid() || fstat(inner.get(), &status) != 0)
        return -1;
    if (is_mount_root(parent, inner.get(), status)) {
        // Another file system, or a bind mount, in a tree that this process
        // made: detached where this process may (root), so that what it
        // shows is left alone and the directory beneath can go.
        const std::string shown = "/proc/self/fd/" + std::to_string(inner.get());
        if (umount2(shown.c_str(), MNT_DETACH) != 0) {
            errno = EXDEV;
            return -1;
        }
        inner.reset(openat(parent, name, directory_flags));
        if (!inner.valid() || fstat(inner.get(), &status) != 0 || is_mount_root(parent, inner.get(), status)) {
            errno = EXDEV;
            return -1;
        }
    }
    if (!unlock_node(inner.get()))
        return -1;
    if ((status.st_mode & 0700) != 0700 && fchmod(inner.get(), 0700) != 0)
        return -1;
    return inner.release();
}

// Removes name below directory whatever it is, a directory with everything
// below it included. Iterative: one directory is open at a time and read in
// a fixed buffer, so neither depth nor width costs more than a small record
// per level of the current path (its identity and where to read on). The
// way up goes through "..", which must be the directory the way down came
// from: a tree moved meanwhile fails with ESTALE instead of being followed.
// On failure errno is that of the call that failed.
[[nodiscard]] bool remove_entry_at(int directory, const char* name)
{
    if (unlink_unlocked(directory, name) || errno == ENOENT)
        return true;
    // Linux answers EISDIR for a directory; POSIX allows EPERM.
    if (errno != EISDIR && errno != EPERM)
        return false;
    const int unlink_error = errno;
    if (rmdir_unlocked(directory, name) || errno == ENOENT)
        return true;
    if (errno == ENOTDIR) {
        errno = unlink_error; // not a directory after all: the unlink's answer stands
        return false;
    }
    if (errno != ENOTEMPTY && errno != EEXIST && errno != EACCES && errno != EBUSY)
        return false;

    struct level {
        dev_t device;
        ino_t inode;
        off_t resume; // where reading this directory goes on
    };
    std::vector<level> path;
    struct stat status{};
    fd_guard current(open_to_empty(directory, name, status));
    if (!current.valid())
        return errno == ENOENT;
    path.push_back({status.st_dev, status.st_ino, 0});
    alignas(dirent64) char buffer[32'768];
    while (!path.empty()) {
        off_t position = path.back().resume;
        if (lseek(current.get(), position, SEEK_SET) < 0)
            return false;
        bool descended = false;
        while (!descended) {
            const ssize_t got = getdents64(current.get(), buffer, sizeof buffer);
            if (got < 0)
                return false;
            if (got == 0)
                break;
            for (ssize_t at = 0; at < got && !descended;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                const off_t before = position;
                const char* entry_name = entry->d_name;
                if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) {
                    position = entry->d_off;
                    continue;
                }
                if (unlink_unlocked(current.get(), entry_name) || errno == ENOENT) {
                    position = entry->d_off;
                    continue;
                }
                if (errno != EISDIR && errno != EPERM)
                    return false;
                const int first = errno;
                if (rmdir_unlocked(current.get(), entry_name) || errno == ENOENT) {
                    position = entry->d_off;
                    continue;
                }
                if (errno == ENOTDIR) {
                    errno = first;
                    return false;
                }
                if (errno != ENOTEMPTY && errno != EEXIST && errno != EACCES && errno != EBUSY)
                    return false;
                // Down into it; on the way back this entry is read again,
                // empty by then, and removed.
                const int inner = open_to_empty(current.get(), entry_name, status);
                if (inner < 0)
                    return false;
                path.back().resume = before;
                path.push_back({status.st_dev, status.st_ino, 0});
                current.reset(inner);
                descended = true;
            }
        }
        if (descended)
            continue;
        // A listing that resumed at a saved position is read once more from
        // the start before the directory is left: on file systems whose
        // positions shift as entries go, the resumed read may have skipped
        // some.
        if (path.back().resume != 0) {
            path.back().resume = 0;
            continue;
        }
        path.pop_back();
        if (path.empty())
            break;
        fd_guard up(openat(current.get(), "..", directory_flags));
        if (!up.valid() || fstat(up.get(), &status) != 0)
            return false;
        if (status.st_dev != path.back().device || status.st_ino != path.back().inode) {
            errno = ESTALE;
            return false;
        }
        current.reset(up.release());
    }
    current.reset();
    return unlinkat(directory, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// A work directory: its name beside DESTINATION, its descriptor, and the
// lock file held for the whole run.
struct work_directory {
    std::string name;
    fd_guard fd;
    fd_guard lock;
};

[[nodiscard]] bool is_work_name(const char* name)
{
    const std::size_t prefix = sizeof work_prefix - 1;
    if (std::strncmp(name, work_prefix, prefix) != 0 || std::strlen(name) != prefix + work_suffix_digits)
        return false;
    for (std::size_t i = prefix; i < prefix + work_suffix_digits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The mark in a work directory's lock file that only this program writes:
// the device and inode of the work directory and of the lock file itself.
// A later run removes a directory as stale only when its lock carries the
// mark that names that very directory and lock, so a directory of the
// user's that someone renamed to a work directory's name (even one with a
// file called "lock" at its top) is never taken for one: nobody can write
// into another user's private directory, and the inodes of a directory and
// a file not yet made cannot be known in advance.
[[nodiscard]] std::string work_mark(const struct stat& work, const struct stat& lock)
{
    char mark[128];
    std::snprintf(mark, sizeof mark, "velmora-extract work directory %llu %llu %llu\n",
                  static_cast<unsigned long long>(work.st_dev), static_cast<unsigned long long>(work.st_ino),
                  static_cast<unsigned long long>(lock.st_ino));
    return mark;
}

// Creates a lock file in work, marks it as this program's and takes it.
// Another run that finds the lock free removes the directory; it may have
// taken the lock between the creation and the flock here and be gone by
// now, so the name must still lead to the locked file.
[[nodiscard]] bool take_lock(work_directory& work)
{
    work.lock.reset(openat(work.fd.get(), lock_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!work.lock.valid())
        return false;
    struct stat directory{};
    struct stat lock{};
    if (fstat(work.fd.get(), &directory) != 0 || fstat(work.lock.get(), &lock) != 0)
        return false;
    const std::string mark = work_mark(directory, lock);
    if (!write_all(work.lock.get(), mark.data(), mark.size()))
        return false;
    if (flock(work.lock.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    struct stat held{};
    struct stat named{};
    if (fstat(work.lock.get(), &held) != 0)
        return false;
    if (fstatat(work.fd.get(), lock_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named)) {
        errno = ESTALE;
        return false;
    }
    return true;
}

// Makes a new work directory with an unpredictable name below parent and
// holds it by descriptor from then on (open_work_directory).
[[nodiscard]] bool make_work_directory(int parent, work_directory& work)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint32_t random = 0;
        if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return false;
        char candidate[32];
        std::snprintf(candidate, sizeof candidate, "%s%08x", work_prefix, static_cast<unsigned>(random));
        if (mkdirat(parent, candidate, 0700) == 0) {
            work.name = candidate;
            return open_work_directory(parent, candidate, work.fd) && take_lock(work);
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

// Removes everything in a work directory held by descriptor, the lock file
// last, then the directory itself when its name still leads to it. A work
// directory renamed away meanwhile is left empty where it went; one that
// cannot be removed gets a free lock file back for a later run.
[[nodiscard]] bool clear_and_remove(int parent, const char* name, int work)
{
    bool removed = true;
    {
        directory_listing listing(fd_guard(fcntl(work, F_DUPFD_CLOEXEC, 0)));
        if (!listing.valid())
            return false;
        // Entries removed while the stream is read are those already returned;
        // every other entry is returned exactly once.
        const char* entry = nullptr;
        while (listing.next(entry)) {
            if (std::strcmp(entry, lock_name) == 0)
                continue;
            if (!remove_entry_at(work, entry)) {
                removed = false;
                break;
            }
        }
        // A listing that failed is no proof that nothing is left; the
        // removal of the directory itself below is, so it decides.
    }
    if (!removed || !remove_entry_at(work, lock_name))
        return false;
    struct stat held{};
    struct stat named{};
    if (fstat(work, &held) != 0)
        return false;
    if (fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named))
        return true;
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
        return true;
    // A free lock file again, with its mark, so that a later run tries once more.
    const int error = errno;
    fd_guard lock(openat(work, lock_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat file{};
    if (lock.valid() && fstat(lock.get(), &file) == 0) {
        const std::string mark = work_mark(held, file);
        static_cast<void>(write_all(lock.get(), mark.data(), mark.size()));
    }
    errno = error;
    return false;
}

[[nodiscard]] bool remove_work_directory(int parent, work_directory& work)
{
    const bool removed = clear_and_remove(parent, work.name.c_str(), work.fd.get());
    work.lock.reset();
    work.fd.reset();
    return removed;
}

// Whether the lock file open on lock, in the work directory open on work,
// is one this program made there: a regular file of this user's with one
// link whose content is exactly the mark naming both.
[[nodiscard]] bool carries_own_mark(int work, int lock)
{
    struct stat directory{};
    struct stat file{};
    if (fstat(work, &directory) != 0 || fstat(lock, &file) != 0 || !S_ISREG(file.st_mode)
        || file.st_uid != geteuid() || file.st_nlink != 1)
        return false;
    const std::string mark = work_mark(directory, file);
    char content[128];
    const ssize_t got = pread(lock, content, sizeof content, 0);
    return got == static_cast<ssize_t>(mark.size()) && std::memcmp(content, mark.data(), mark.size()) == 0;
}

// Removes the work directories of earlier runs of this user beside
// DESTINATION whose lock is free: runs that were killed. Only a directory of
// this user's whose lock file carries this program's mark for it is one: a
// directory without a lock file is being made or finished by a live run, and
// one whose lock is not marked for it (an older version's, or a directory of
// the user's renamed to such a name) is left alone, as is everything that is
// not a directory of this user's. Best effort: what cannot be removed now is
// tried again by the next run.
void remove_stale_work_directories(int parent)
{
    directory_listing listing(fd_guard(fcntl(parent, F_DUPFD_CLOEXEC, 0)));
    const char* name = nullptr;
    while (listing.next(name)) {
        if (!is_work_name(name))
            continue;
        fd_guard work(openat(parent, name, directory_flags));
        struct stat status{};
        if (!work.valid() || fstat(work.get(), &status) != 0 || status.st_uid != geteuid())
            continue;
        fd_guard lock(openat(work.get(), lock_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!lock.valid() || !carries_own_mark(work.get(), lock.get()) || flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        (void)clear_and_remove(parent, name, work.get());
    }
}

// Renames DESTINATION back to staging_name in the work directory, where the
// clean-up removes it; "" on success, else what went wrong, for people.
// Only the directory this run promoted is taken: something that replaced
// DESTINATION meanwhile is put back where it was.
std::string take_back(int parent, const std::string& name, const struct stat& promoted, int work,
                      const std::string& destination)
{
    std::string problem;
    struct stat taken{};
    if (renameat2(parent, name.c_str(), work, staging_name, RENAME_NOREPLACE) != 0) {
        problem = "cannot take back " + destination;
    } else if (fstatat(work, staging_name, &taken, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(taken, promoted)) {
        problem = renameat2(work, staging_name, parent, name.c_str(), RENAME_NOREPLACE) != 0
            ? "cannot restore " + destination
            : destination + " was replaced";
    }
    fsync(parent);
    return problem;
}

} // namespace

std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& point)
{
    return text::utf8_sequence(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at, point);
}

bool shown_as_escape(char32_t point)
{
    return text::shown_as_escape(point);
}

bool printable(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        const std::size_t length = utf8_sequence(text, at, point);
        if (length == 0 || shown_as_escape(point))
            return false;
        at += length;
    }
    return true;
}

bool open_work_directory(int parent, const char* name, fd_guard& work)
{
    work.reset(openat(parent, name, directory_flags));
    struct stat status{};
    if (!work.valid() || fstat(work.get(), &status) != 0)
        return false;
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || status.st_nlink != 2) {
        work.reset();
        errno = EEXIST; // not the directory just made
        return false;
    }
    if (fchmod(work.get(), 0700) != 0 || fstat(work.get(), &status) != 0)
        return false;
    if ((status.st_mode & 07777) != 0700) {
        work.reset();
        errno = EPERM;
        return false;
    }
    return true;
}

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
    // The kernel holds the limit against CPU time sampled at its clock
    // ticks, which charge a whole tick to the task running at it, while
    // wait4 reports the time the task really ran: for a kill at 20 s it
    // reports 19.60 to 19.93 s on an idle machine and down to 18.4 s with
    // more runnable tasks than processors, where ticks fall on short slices
    // more often. A SIGKILL more than two seconds before the limit came
    // from something else.
    constexpr auto accounting_slack = std::chrono::seconds(2);
    if (signal == SIGKILL && cpu_time + accounting_slack >= helper_cpu_limit)
        return status::resource_limit;
    return status::crashed;
}

namespace {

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

// One run of the helper in either mode; see run_helper and run_explain.
// With a snapshot descriptor (the archive under the host's read lease) the
// helper gets that open description as descriptor 3, the lease with it, and
// snapshot is not used.
result run_pass(const helper_options& options, bool explain, const std::string& snapshot,
                const std::string& staging, int directory, int snapshot_fd = -1)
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
    const bool probing = options.on_progress && !explain
        && (snapshot_fd >= 0 ? fstat(snapshot_fd, &snapshot_status) == 0
                             : fstatat(directory >= 0 ? directory : AT_FDCWD, snapshot.c_str(), &snapshot_status, 0) == 0);

    // Above the number it becomes in the child, so that the child's dup2
    // always clears close-on-exec; a duplicate, so the description (and its
    // lease) is the host's own.
    fd_guard handed;
    if (snapshot_fd >= 0) {
        handed.reset(fcntl(snapshot_fd, F_DUPFD_CLOEXEC, handed_snapshot_descriptor + 1));
        if (!handed.valid())
            return failure(status::system_error, "cannot hand the snapshot over", errno);
    }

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
    pid_t pid = -1;
    int spawned = EINVAL;
    if (prepared == 0) {
        const spawn_affinity processors(options.readers);
        spawned = posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv, envp);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    out_write.reset();
    err_write.reset();
    handed.reset();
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
    result early; // set when the run ends before the helper's own exit
    bool ended_early = false;
    std::optional<progress_probe> probe;
    if (probing)
        probe.emplace(pid, snapshot_status);
    auto next_progress = std::chrono::steady_clock::now() + options.progress_interval;

    while (!ended_early) {
        if (cancelled(options)) {
            early = failure(status::cancelled, "cancelled");
            ended_early = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            early = failure(status::timed_out, "deadline passed");
            ended_early = true;
            break;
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
        // The run ends when the helper exits, even while something it
        // started still holds its streams open.
        if (has_exited(pid))
            break;
        if (open_streams == 0) {
            // Both streams are closed; wait for the exit under the deadline.
            poll(nullptr, 0, slice < 10 ? slice : 10);
            continue;
        }
        if (poll(fds, 2, open_streams == 2 ? slice : std::min(slice, 10)) < 0) {
            if (errno == EINTR)
                continue;
            early = failure(status::system_error, "cannot read from the helper", errno);
            ended_early = true;
            break;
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
                    ended_early = true;
                    break;
                }
                continue;
            }
            owners[i]->reset();
            fds[i].fd = -1;
            --open_streams;
        }
    }
    // Whatever ended the run, nothing the helper started outlives it.
    bool reaped = false;
    bool group_gone = end_group(pid, wait_status, usage, reaped);
    if (options.reap_every_child)
        group_gone = reap_every_child() && group_gone;
    if (ended_early)
        return early;
    if (!reaped)
        return failure(status::system_error, "cannot wait for the helper", ECHILD);
    if (!group_gone)
        return failure(status::protocol_error, "a process the helper started did not end");
    // What the helper wrote before it exited is still in the pipes; every
    // writer in its group is dead now, and one outside it cannot hold the
    // run up: the rest is read without waiting.
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fcntl(fds[i].fd, F_SETFL, O_NONBLOCK) != 0)
            continue;
        for (;;) {
            const std::size_t room = max_stream_bytes + 1 - sinks[i]->size();
            const ssize_t got = read(fds[i].fd, buffer, room);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            sinks[i]->append(buffer, static_cast<std::size_t>(got));
            if (sinks[i]->size() > max_stream_bytes)
                return failure(status::protocol_error, "more output than the protocol allows");
        }
    }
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
    result r = judge(WEXITSTATUS(wait_status), out, err, explain);
    if (!explain)
        reconsider_full_disk(r, directory, staging);
    return r;
}

constexpr char explain_staging_name[] = "explain-staging";

// The diagnostic pass after a refusal, in the work directory: the refused
// run's staging goes first (it is never used, and the pass needs the room),
// then the pass runs on the same snapshot in a new staging, removed after.
// The refusal stands whatever the pass answers; only its line is taken.
void explain_refusal(const helper_options& options, int work, int snapshot_fd, result& refused)
{
    result pass;
    if (!remove_tree_at(work, staging_name) || !make_staging(work, explain_staging_name))
        pass = failure(status::system_error, "cannot make its staging directory", errno);
    else
        pass = run_pass(options, true, snapshot_name, explain_staging_name, work, snapshot_fd);
    const bool removed = remove_tree_at(work, explain_staging_name);
    if (pass.outcome == status::refused && pass.why == refused.why)
        refused.explanation = pass.explanation;
    else if (pass.outcome == status::refused)
        refused.explanation = "the diagnostic pass was refused for another reason ("
            + std::string(reason_name(pass.why)) + "): " + pass.explanation;
    else if (pass.outcome == status::extracted)
        refused.explanation = "the diagnostic pass was not refused: the refusal came from this run's staging "
                              "or file system, not from the archive";
    else
        refused.explanation
            = std::string("the diagnostic pass gave no explanation (") + status_name(pass.outcome) + ")";
    if (!removed)
        refused.explanation += "; its staging directory could not be removed";
    // Cut between characters: the pass's own line was printable UTF-8.
    std::size_t keep = refused.explanation.size();
    if (keep > max_explanation_bytes - 1) {
        keep = max_explanation_bytes - 1;
        while (keep > 0 && (static_cast<unsigned char>(refused.explanation[keep]) & 0xC0) == 0x80)
            --keep;
        refused.explanation.resize(keep);
    }
}

} // namespace

result run_helper(const helper_options& options, const std::string& snapshot, const std::string& staging,
                  int directory)
{
    return run_pass(options, false, snapshot, staging, directory);
}

result run_explain(const helper_options& options, const std::string& snapshot, const std::string& staging,
                   int directory)
{
    return run_pass(options, true, snapshot, staging, directory);
}

namespace {

// Where the helper's snapshot is.
struct snapshot_source {
    bool taken = false;
    int error = 0;   // why it was not
    int handed = -1; // the archive's own descriptor, under a read lease; -1: the copy in the work directory
};

// A regular archive is its own snapshot where its open description takes a
// read lease (its size read again under the lease): no copy, and nothing of
// it for the helper's sync to write. Otherwise, and from standard input, it
// is copied into the work directory.
snapshot_source take_snapshot(bool from_input, int source, int work, std::uint64_t& size)
{
    snapshot_source s;
    if (!from_input && take_read_lease(source)) {
        struct stat status{};
        if (fstat(source, &status) != 0) {
            s.error = errno;
            return s;
        }
        size = static_cast<std::uint64_t>(status.st_size);
        s.taken = true;
        s.handed = source;
        return s;
    }
    s.taken = from_input ? copy_stream_snapshot(source, work, snapshot_name, size)
                         : copy_snapshot(source, size, work, snapshot_name);
    s.error = s.taken ? 0 : errno;
    return s;
}

} // namespace

result extract_to(const helper_options& options, const std::string& archive, const std::string& destination)
{
    std::string parent_path;
    std::string name;
    if (!split_destination(destination, parent_path, name))
        return failure(status::system_error, "the destination must end in a name", EINVAL);

    // Admission before any copy: no final link (unless followed), no waiting
    // on a FIFO, only a regular file of a size the helper admits; standard
    // input is judged by its copy.
    const auto refused_input = [&options](const std::string& cause) {
        result r;
        r.outcome = status::refused;
        r.why = reason::input;
        r.sentence = sentence_of(reason::input);
        if (options.explain)
            r.explanation = cause;
        return r;
    };
    archive_admission admitted
        = admit_archive(archive, options.follow_archive_link, options.dash_is_standard_input);
    if (admitted.outcome == archive_admission::kind::failed)
        return failure(status::system_error, admitted.detail, admitted.error);
    if (admitted.outcome == archive_admission::kind::refused)
        return refused_input(admitted.cause);
    const bool from_input = admitted.outcome == archive_admission::kind::standard_input;
    fd_guard source = std::move(admitted.source);
    std::uint64_t size = admitted.size;

    fd_guard parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return failure(status::system_error, "cannot open " + parent_path, errno);
    struct stat existing{};
    if (fstatat(parent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return failure(status::destination_exists, destination + " exists", EEXIST);
    if (errno != ENOENT)
        return failure(status::system_error, "cannot examine " + destination, errno);

    // Descendants of the helper whose parent dies come to this process, so
    // that they can be reaped before anything is verified; the caller's own
    // setting is back when the run returns.
    const subreaper_scope subreaper;
    if (!subreaper.engaged())
        return failure(status::system_error, "cannot become a child subreaper", errno);

    // What killed runs left beside DESTINATION goes first.
    remove_stale_work_directories(parent.get());

    work_directory work;
    if (!make_work_directory(parent.get(), work))
        return failure(status::system_error, "cannot create a work directory in " + parent_path, errno);
    const std::string work_path = parent_path + "/" + work.name;

    result r;
    bool helper_ran = false;
    const snapshot_source snapshot = take_snapshot(from_input, source.get(), work.fd.get(), size);
    if (!snapshot.taken)
        r = failure(status::system_error, from_input ? "cannot copy standard input" : "cannot copy " + archive,
                    snapshot.error);
    else if (!size_cause(size, from_input).empty())
        r = refused_input(size_cause(size, from_input));
    else if (!make_staging(work.fd.get(), staging_name))
        r = failure(status::system_error, "cannot create the staging directory in " + work_path, errno);
    else {
        r = run_pass(options, false, snapshot_name, staging_name, work.fd.get(), snapshot.handed);
        helper_ran = true;
    }
    if (r.outcome == status::refused && options.explain && helper_ran)
        explain_refusal(options, work.fd.get(), snapshot.handed, r);
    // Every helper is gone: a lease that was asked to break, or broke, may
    // have let a writer change what they read, and the run is void. Letting
    // go of it (closing the archive) lets a waiting writer go on.
    if (snapshot.handed >= 0 && helper_ran && !read_lease_held(snapshot.handed))
        r = failure(status::system_error, archive + " was opened for writing or truncated while it was extracted", EBUSY);
    source.reset();

    if (r.outcome == status::extracted) {
        fd_guard staging(openat(work.fd.get(), staging_name, directory_flags));
        const char* rule = nullptr;
        if (!staging.valid())
            r = failure(status::system_error, "cannot open " + work_path + "/" + staging_name, errno);
        else if (!verify_staged_tree(staging.get(), r.totals, size, rule))
            r = failure(status::protocol_error, std::string("the staged tree failed verification: ") + rule, errno);
    }
    // The order keeps both promises: the tree is in place before it is
    // announced, and nothing but the work directory's lock can be left to
    // remove after the announcement, so a run that says "extracted" has
    // nothing to undo, and one that cannot say it takes the tree back.
    struct stat promoted{};
    bool in_place = false;
    if (r.outcome == status::extracted) {
        // From the work directory's own descriptor: a work directory renamed
        // away and replaced meanwhile cannot put another tree in place.
        if (fstatat(work.fd.get(), staging_name, &promoted, AT_SYMLINK_NOFOLLOW) != 0) {
            r = failure(status::system_error, "cannot examine " + work_path + "/" + staging_name, errno);
        } else if (renameat2(work.fd.get(), staging_name, parent.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
            const int error = errno;
            r = error == EEXIST ? failure(status::destination_exists, destination + " exists", error)
                                : failure(status::system_error, "cannot rename to " + destination, error);
        } else {
            fsync(parent.get()); // durability only; the rename has happened either way
            in_place = true;
        }
    }
    if (in_place) {
        int error = 0;
        std::string detail;
        if (snapshot.handed < 0 && !remove_tree_at(work.fd.get(), snapshot_name)) {
            error = errno != 0 ? errno : EIO;
            detail = "cannot remove " + work_path + "/" + snapshot_name;
        } else if (options.announce) {
            error = options.announce(r);
            detail = "cannot write the summary";
        }
        if (error != 0) {
            const std::string problem = take_back(parent.get(), name, promoted, work.fd.get(), destination);
            r = failure(status::system_error, detail, error);
            r.why = reason::none; // a full output is no full destination
            if (!problem.empty())
                r.detail += ", and " + problem;
        }
    }
    if (!remove_work_directory(parent.get(), work)) {
        const int error = errno;
        if (r.outcome == status::extracted) {
            // The tree is in place and complete; what is left is a locked-free
            // work directory that a later run beside DESTINATION removes.
            r.detail = "the work directory " + work_path + " could not be removed: " + std::strerror(error);
        } else {
            r = failure(status::system_error, "cannot remove " + work_path, error);
        }
    }
    return r;
}

bool remove_tree_at(int directory, const char* name)
{
    return remove_entry_at(directory, name);
}

bool destination_has_name(const std::string& destination)
{
    std::string parent;
    std::string name;
    return split_destination(destination, parent, name);
}

} // namespace velmora
