// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The re-judging of a staged tree before it is promoted. Whatever the helper
// answered, the tree itself must be one that an honest run could have made:
// every promise the helper makes about its output is proved here of the
// directories and files themselves, with the helper's own path policy and
// folded registry, so that a decoder that took the helper over and forged
// its summary gets nothing promoted that the helper would have refused.
// One file although long: every rule of the walk reads the same staging
// identity and the same shared totals, and the side-by-side split of the
// walk over threads is only sound together with the walker it splits.

#include "host/host.h"
#include "host/tree_walk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <system_error>
#include <thread>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "common/limits.h"
#include "common/unique_fd.h"
#include "paths/path_policy.h"
#include "paths/registry.h"

namespace velmora {

namespace {

// Every listed entry (max_entries) with the directories the helper makes
// above it, at most one per component but the last: the most nodes an
// honest tree can hold, and the walk's bound.
constexpr std::uint64_t max_staged_nodes = std::uint64_t{max_entries} * max_components; // inclusive

// The flags a file system sets on its own (extents, a directory's hashed
// index, inline data, huge files, a large attribute in an inode of its own):
// they say how the node is stored, not what may be done with it.
constexpr unsigned storage_flags = FS_EXTENT_FL | FS_INDEX_FL | FS_INLINE_DATA_FL | FS_HUGE_FILE_FL | 0x00200000u
    /* EXT4_EA_INODE_FL */;
// Never on a staged node, whatever staging carries: nothing in the promoted
// tree may be unchangeable or only appendable (nor may its removal fail).
constexpr unsigned locking_flags = FS_IMMUTABLE_FL | FS_APPEND_FL;
constexpr std::uint64_t locking_attributes = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

// statx fields and attributes of Linux 5.8 that Debian 12's C library may not name.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

// listxattrat (Linux 6.13), by its number in the unified table.
constexpr long listxattrat_call = 465;

// The labels a security module puts on every node the system creates
// (SELinux, Smack): allowed on a staged node only when staging carries the
// same name with the same value.
constexpr const char* module_labels[] = {"security.selinux", "security.SMACK64"};

// What every node must share with staging, read from staging itself.
struct staging_identity {
    std::uint32_t device_major = 0;
    std::uint32_t device_minor = 0;
    bool has_mount_id = false;
    std::uint64_t mount_id = 0;
    std::uint64_t attributes = 0; // statx attributes staging has (inherited by what is made in it)
    unsigned flags = 0;           // inode flags staging has, storage flags aside
    std::uint64_t block = 4096;   // the file system's allocation unit
    std::string labels;           // staging's security labels: name, NUL, value, NUL, ...
};

[[nodiscard]] bool node_status(int directory, const char* name, struct statx& status, int how)
{
    return statx(directory, name, how | AT_NO_AUTOMOUNT,
                 STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE
                     | STATX_BLOCKS | STATX_MNT_ID,
                 &status)
        == 0;
}

// The inode flags of an open node, 0 on a file system that keeps none.
[[nodiscard]] bool inode_flags(int fd, unsigned& flags)
{
    int value = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &value) == 0) {
        flags = static_cast<unsigned>(value);
        return true;
    }
    flags = 0;
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS;
}

// The names of the extended attributes that list (a listxattr-like call of
// buffer and size) gives, into names; false when they cannot be read. A
// file system without extended attributes has none.
template <class List>
[[nodiscard]] bool listed_names(std::vector<char>& names, List list)
{
    for (;;) {
        names.resize(names.capacity() < 256 ? 256 : names.capacity());
        const ssize_t got = list(names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno == ENOTSUP) {
            names.clear();
            return true;
        }
        if (errno != ERANGE || names.size() >= 65'536)
            return false;
        names.reserve(names.size() * 4);
    }
}

// name below directory as a path through the directory's magic link, for
// the attribute calls that take no descriptor (no link followed at the end).
[[nodiscard]] std::string path_below(int directory, const char* name)
{
    return "/proc/self/fd/" + std::to_string(directory) + "/" + name;
}

// The attribute names of name below directory (no link followed):
// listxattrat where the kernel has it, else the same call through the
// directory's magic link.
[[nodiscard]] bool attribute_names(int directory, const char* name, std::vector<char>& names)
{
    static std::atomic<bool> by_path{false};
    return listed_names(names, [&](char* list, std::size_t size) -> ssize_t {
        if (!by_path) {
            const long got = syscall(listxattrat_call, directory, name, AT_SYMLINK_NOFOLLOW, list, size);
            if (got >= 0 || errno != ENOSYS)
                return got;
            by_path = true;
        }
        return llistxattr(path_below(directory, name).c_str(), list, size);
    });
}

[[nodiscard]] bool descriptor_attribute_names(int fd, std::vector<char>& names)
{
    return listed_names(names, [fd](char* list, std::size_t size) { return flistxattr(fd, list, size); });
}

// staging's labels, as "name\0value\0" pairs.
[[nodiscard]] std::string labels_of(int fd)
{
    std::string labels;
    for (const char* label : module_labels) {
        char value[512];
        const ssize_t got = fgetxattr(fd, label, value, sizeof value);
        if (got >= 0) {
            labels.append(label).push_back('\0');
            labels.append(value, static_cast<std::size_t>(got)).push_back('\0');
        }
    }
    return labels;
}

// Every extended attribute in names is a security label that staging has too,
// with the same value; value reads it from the node.
template <class ReadValue>
[[nodiscard]] bool only_staging_labels(const std::vector<char>& names, const std::string& staging_labels,
                                       ReadValue read_value)
{
    for (std::size_t at = 0; at < names.size();) {
        const char* attribute = names.data() + at;
        const std::size_t length = strnlen(attribute, names.size() - at);
        at += length + 1;
        bool allowed = false;
        for (std::size_t l = 0; l < staging_labels.size() && !allowed;) {
            const char* label = staging_labels.data() + l;
            const std::size_t label_length = std::strlen(label);
            const char* value = label + label_length + 1;
            const std::size_t value_length = std::strlen(value);
            l += label_length + value_length + 2;
            if (label_length == length && std::memcmp(label, attribute, length) == 0) {
                char seen[512];
                const ssize_t got = read_value(attribute, seen, sizeof seen);
                allowed = got >= 0 && static_cast<std::size_t>(got) == value_length
                    && std::memcmp(seen, value, value_length) == 0;
            }
        }
        if (!allowed)
            return false;
    }
    return true;
}

// The registry is process-wide state of the helper's; the host uses it for
// one tree at a time.
std::mutex registry_use;

// What every walker of one tree shares: the summary and limits it is held
// to, and the counts so far, which bound the whole walk however it is split.
struct tree_totals {
    tree_totals(const staging_identity& staging_identity_, const summary& claimed, std::uint64_t archive_size)
        : staging(staging_identity_), expected(claimed), ratio_limit(archive_size * ratio_factor + ratio_allowance),
          owner(geteuid()), group(getegid())
    {
    }

    const staging_identity& staging;
    const summary expected;
    const std::uint64_t ratio_limit;
    const uid_t owner;
    const gid_t group;
    std::atomic<std::uint64_t> nodes{0};
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> leaves{0};
};

// A leaf of the tree (a file, or an empty directory) as the registry takes it.
struct leaf {
    std::string path;
    bool is_directory;
};

// A directory directly below staging, already judged, whose subtree a walker
// takes: its name and identity (it is opened again by name, so that a tree
// of many such directories holds no more descriptors than one).
struct subtree {
    std::string path;
    ino_t inode;
    dev_t device;
};

// Walks one tree, or one subtree of it, by descriptor; one walker per thread.
class tree_judge {
public:
    explicit tree_judge(tree_totals& totals) : totals_(totals), staging_(totals.staging), expected_(totals.expected) {}

    // Walks the tree below the staging directory open on root. With
    // split, the directories directly below staging are judged and left in
    // subtrees, and the regular files there (as the listing says) left in
    // files, for walkers of their own.
    [[nodiscard]] bool walk(int root, std::vector<subtree>* split, std::vector<std::string>* files,
                            const char*& rule)
    {
        split_ = split;
        split_files_ = files;
        depth_base_ = 0;
        unique_fd top(fcntl(root, F_DUPFD_CLOEXEC, 0));
        // A duplicate shares the caller's file offset: the listing starts
        // from the beginning whatever was read through it before.
        if (!top.valid() || lseek(top.get(), 0, SEEK_SET) != 0)
            return fail("it cannot be read", rule);
        return walk_from(std::move(top), "", false, rule);
    }

    // Walks the subtree of a directory that walk left, below staging open on
    // root.
    [[nodiscard]] bool walk(int root, const subtree& part, const char*& rule)
    {
        split_ = nullptr;
        split_files_ = nullptr;
        unique_fd top(openat(root, part.path.c_str(), directory_flags));
        struct stat opened{};
        if (!top.valid() || fstat(top.get(), &opened) != 0 || opened.st_ino != part.inode
            || opened.st_dev != part.device)
            return fail("it cannot be read", rule);
        depth_base_ = 1;
        return walk_from(std::move(top), part.path, true, rule);
    }

    // Judges files directly below staging open on root, names[begin, end),
    // which walk left.
    [[nodiscard]] bool judge_files(int root, const std::vector<std::string>& names, std::size_t begin,
                                   std::size_t end, const char*& rule)
    {
        split_ = nullptr;
        split_files_ = nullptr;
        depth_base_ = 0;
        levels_.clear();
        levels_.push_back(level{unique_fd(), 0, 0, 0, 0, false});
        for (std::size_t i = begin; i < end; ++i) {
            // A regular file by the listing: visit finds out what it is, and
            // anything but a file is refused here or, as a directory, walked.
            if (!visit(root, names[i].c_str(), DT_UNKNOWN, rule))
                return false;
            if (levels_.size() > 1 && !walk_levels(rule))
                return false;
        }
        return true;
    }

    // The leaves found, in the order walked.
    [[nodiscard]] std::vector<leaf>& leaves() { return leaves_; }

private:
    [[nodiscard]] bool walk_from(unique_fd top, const std::string& path, bool is_entry, const char*& rule)
    {
        levels_.clear();
        if (path.size() > max_path_bytes)
            return fail("a name the helper's path policy refuses", rule);
        std::memcpy(path_, path.c_str(), path.size() + 1);
        levels_.push_back(level{std::move(top), path.size(), 0, 0, 0, is_entry});
        return walk_levels(rule);
    }

    // Reads the open levels down to the first one's end (to the level below
    // the first when that has no descriptor of its own).
    [[nodiscard]] bool walk_levels(const char*& rule)
    {
        const std::size_t floor = levels_.front().fd.valid() ? 0 : 1;
        while (levels_.size() > floor) {
            level& current = levels_.back();
            char* const buffer = listing_buffer(levels_.size() - 1);
            if (buffer == nullptr)
                return fail("the names could not be compared", rule);
            if (current.at >= current.got) {
                const ssize_t got = getdents64(current.fd.get(), buffer, listing_bytes);
                if (got < 0)
                    return fail("it cannot be read", rule);
                if (got == 0) {
                    if (!leave(rule))
                        return false;
                    continue;
                }
                current.got = static_cast<std::size_t>(got);
                current.at = 0;
            }
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + current.at);
            current.at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            ++current.children;
            if (split_files_ != nullptr && levels_.size() == 1 && entry->d_type == DT_REG) {
                split_files_->emplace_back(name);
                continue;
            }
            if (!visit(current.fd.get(), name, entry->d_type, rule))
                return false;
        }
        return true;
    }

    static constexpr std::size_t listing_bytes = 32'768;

    struct level {
        unique_fd fd;
        std::size_t path_length = 0; // of the directory's own path in path_
        std::size_t children = 0;
        std::size_t got = 0;         // bytes of the last listing in its buffer
        std::size_t at = 0;
        bool is_entry = true;        // false for staging itself
    };

    // The listing buffer of the directory at depth, kept for the next
    // directory at that depth.
    [[nodiscard]] char* listing_buffer(std::size_t depth)
    {
        while (buffers_.size() <= depth) {
            buffers_.emplace_back(new (std::nothrow) char[listing_bytes]);
            if (buffers_.back() == nullptr)
                return nullptr;
        }
        return buffers_[depth].get();
    }

    // A whole directory was read: an empty one is a leaf, which the helper
    // recorded as an entry of its own.
    [[nodiscard]] bool leave(const char*& rule)
    {
        const bool empty = levels_.back().children == 0 && levels_.back().is_entry;
        const std::size_t length = levels_.back().path_length;
        levels_.pop_back();
        path_[length] = '\0';
        if (empty && !record(true, rule))
            return false;
        if (!levels_.empty())
            path_[levels_.back().path_length] = '\0';
        return true;
    }

    // The leaves (files and empty directories) are exactly the entries an
    // honest run recorded whose names nothing below extends, so they fit the
    // registry's limits and pass its rules wherever the helper's run did: two
    // names with one folded key, a name below a file's, a file where another
    // name needs a directory. A directory the helper made above an entry,
    // which it does not record, may share its key with another directory;
    // what is below both is recorded, so no two leaves can meet.
    // The registry takes them once the walk is done, in one thread.
    [[nodiscard]] bool record(bool is_directory, const char*& rule)
    {
        if (totals_.leaves.fetch_add(1) + 1 > max_keys)
            return fail("more entries or name bytes than the helper records", rule);
        leaves_.push_back(leaf{path_, is_directory});
        return true;
    }

    [[nodiscard]] bool visit(int directory, const char* name, unsigned char type, const char*& rule)
    {
        if (totals_.nodes.fetch_add(1) + 1 > expected_.entries)
            return fail("more entries than the summary accounts for", rule);
        const std::size_t parent_length = levels_.back().path_length;
        const std::size_t name_length = std::strlen(name);
        const std::size_t length = parent_length + (parent_length == 0 ? 0 : 1) + name_length;
        if (depth_base_ + levels_.size() > max_components)
            return fail("nested deeper than 64 levels", rule);
        if (length > max_path_bytes)
            return fail("a name the helper's path policy refuses", rule);
        if (parent_length != 0)
            path_[parent_length] = '/';
        std::memcpy(path_ + length - name_length, name, name_length + 1);

        // A directory, as the listing says, is opened first and judged
        // through its descriptor: one lookup of the name instead of two.
        // Whatever the listing says, the opened node must be a directory
        // (no link followed), and whatever it does not say is looked up.
        struct statx status{};
        unique_fd opened;
        if (type == DT_DIR) {
            opened.reset(openat(directory, name, directory_flags));
            if (!opened.valid() && errno != ENOTDIR && errno != ELOOP)
                return fail("it cannot be read", rule);
        }
        if (!(opened.valid() ? node_status(opened.get(), "", status, AT_EMPTY_PATH)
                             : node_status(directory, name, status, AT_SYMLINK_NOFOLLOW)))
            return fail("it cannot be read", rule);
        const bool is_directory = S_ISDIR(status.stx_mode);
        if (!is_directory && !S_ISREG(status.stx_mode))
            return fail("an entry that is neither a directory nor a regular file", rule);
        if (status.stx_uid != totals_.owner)
            return fail("an entry not owned by the caller", rule);
        if (status.stx_gid != totals_.group)
            return fail("an entry whose group is not the caller's", rule);
        if (status.stx_dev_major != staging_.device_major || status.stx_dev_minor != staging_.device_minor
            || (staging_.has_mount_id && (status.stx_mask & STATX_MNT_ID) != 0
                && status.stx_mnt_id != staging_.mount_id)
            || (status.stx_attributes_mask & status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
            return fail("an entry on another file system or mount", rule);
        const std::uint64_t attributes = status.stx_attributes & status.stx_attributes_mask & ~std::uint64_t{STATX_ATTR_MOUNT_ROOT};
        if ((attributes & locking_attributes) != 0 || (attributes & ~staging_.attributes) != 0)
            return fail("an entry with an inode flag", rule);
        char vetted[path_buffer_bytes];
        if (!safe_path(path_, is_directory, vetted))
            return fail("a name the helper's path policy refuses", rule);
        return is_directory ? enter(directory, name, std::move(opened), status, length, rule)
                            : file(directory, name, status, rule);
    }

    [[nodiscard]] bool file(int directory, const char* name, const struct statx& status, const char*& rule)
    {
        if ((status.stx_mode & 07777) != staged_file_mode)
            return fail("a file whose mode is not exactly 0600", rule);
        if (status.stx_nlink != 1)
            return fail("a file with more than one link", rule);
        if (totals_.files.fetch_add(1) + 1 > expected_.files)
            return fail("more files than the summary", rule);
        const std::uint64_t size = status.stx_size;
        if (size > max_entry_bytes)
            return fail("a file larger than the per-file limit", rule);
        // At most max_staged_nodes files of at most max_entry_bytes each:
        // the sum cannot wrap.
        const std::uint64_t bytes = totals_.bytes.fetch_add(size) + size;
        if (bytes > max_total_bytes)
            return fail("more bytes than the total limit", rule);
        if (bytes > totals_.ratio_limit)
            return fail("more bytes than the expansion ratio allows", rule);
        if (bytes > expected_.bytes)
            return fail("more bytes than the summary", rule);
        // Blocks the file holds beyond its data: space reserved past its end.
        // One block more than the data rounded up leaves room for the file
        // system's own record of a large file's extents.
        const std::uint64_t unit = status.stx_blksize > staging_.block ? status.stx_blksize : staging_.block;
        const std::uint64_t allowed = (size / unit + (size % unit != 0 ? 1 : 0) + 1) * unit;
        if (status.stx_blocks > allowed / 512)
            return fail("a file holding more blocks than its data", rule);
        if (!attribute_names(directory, name, names_))
            return fail("it cannot be read", rule);
        if (!names_.empty()
            && !only_staging_labels(names_, staging_.labels, [&](const char* attribute, char* value, std::size_t size_of) {
                   return lgetxattr(path_below(directory, name).c_str(), attribute, value, size_of);
               }))
            return fail("an entry with extended attributes", rule);
        return record(false, rule);
    }

    [[nodiscard]] bool enter(int directory, const char* name, unique_fd inner, const struct statx& status,
                             std::size_t length, const char*& rule)
    {
        if ((status.stx_mode & 07777) != staged_directory_mode)
            return fail("a directory whose mode is not exactly 0700", rule);
        if (!inner.valid()) {
            // Looked up by name: what is opened must be what was judged.
            inner.reset(openat(directory, name, directory_flags));
            struct stat opened{};
            if (!inner.valid() || fstat(inner.get(), &opened) != 0 || opened.st_ino != status.stx_ino
                || major(opened.st_dev) != status.stx_dev_major || minor(opened.st_dev) != status.stx_dev_minor)
                return fail("it cannot be read", rule);
        }
        unsigned flags = 0;
        if (!inode_flags(inner.get(), flags))
            return fail("it cannot be read", rule);
        flags &= ~storage_flags;
        if ((flags & locking_flags) != 0 || (flags & ~staging_.flags) != 0)
            return fail("an entry with an inode flag", rule);
        if (!descriptor_attribute_names(inner.get(), names_))
            return fail("it cannot be read", rule);
        const int fd = inner.get();
        if (!names_.empty() && !only_staging_labels(names_, staging_.labels, [fd](const char* attribute, char* value, std::size_t size_of) {
                return fgetxattr(fd, attribute, value, size_of);
            }))
            return fail("an entry with extended attributes", rule);
        if (split_ != nullptr && levels_.size() == 1) {
            split_->push_back(subtree{std::string(path_, length), static_cast<ino_t>(status.stx_ino),
                                      makedev(status.stx_dev_major, status.stx_dev_minor)});
            return true;
        }
        levels_.push_back(level{std::move(inner), length, 0, 0, 0, true});
        return true;
    }

    static bool fail(const char* why, const char*& rule)
    {
        rule = why;
        return false;
    }

    tree_totals& totals_;
    const staging_identity& staging_;
    const summary& expected_;
    std::vector<subtree>* split_ = nullptr;
    std::vector<std::string>* split_files_ = nullptr;
    std::size_t depth_base_ = 0; // components of the path the walk starts at
    std::vector<leaf> leaves_;
    std::vector<level> levels_;
    std::vector<std::unique_ptr<char[]>> buffers_;
    std::vector<char> names_;
    char path_[path_buffer_bytes + max_component_bytes + 2] = {};
};

// Reads what staging itself is: the identity every node must share.
[[nodiscard]] bool identify_staging(int staging, staging_identity& identity, const char*& rule)
{
    struct statx status{};
    if (statx(staging, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_MNT_ID, &status)
        != 0) {
        rule = "it cannot be read";
        return false;
    }
    if (!S_ISDIR(status.stx_mode) || (status.stx_mode & 07777) != staged_directory_mode
        || status.stx_uid != geteuid()) {
        rule = "staging itself is no longer a 0700 directory of the caller's";
        return false;
    }
    identity.device_major = status.stx_dev_major;
    identity.device_minor = status.stx_dev_minor;
    identity.has_mount_id = (status.stx_mask & STATX_MNT_ID) != 0;
    identity.mount_id = status.stx_mnt_id;
    identity.attributes = status.stx_attributes & status.stx_attributes_mask & ~std::uint64_t{STATX_ATTR_MOUNT_ROOT};
    unsigned flags = 0;
    if (!inode_flags(staging, flags)) {
        rule = "it cannot be read";
        return false;
    }
    identity.flags = flags & ~storage_flags;
    if ((identity.flags & locking_flags) != 0 || (identity.attributes & locking_attributes) != 0) {
        rule = "an entry with an inode flag";
        return false;
    }
    struct statvfs space{};
    if (fstatvfs(staging, &space) == 0 && space.f_frsize > identity.block)
        identity.block = space.f_frsize;
    identity.labels = labels_of(staging);
    return true;
}

// Walks each subtree with a walker of its own, on as many threads as the
// process may run on (its CPU affinity), at most max_walkers, and none
// when there is one subtree or less. A walker that cannot be started leaves
// its share to this thread.
constexpr unsigned max_walkers = 8;

// Files directly below staging are judged in runs of this many.
constexpr std::size_t files_per_unit = 256;

// The units of work: runs of files_per_unit files of files, then one unit
// per subtree of parts, in that order, which is the order their leaves
// reach the registry.
void walk_side_by_side(int root, tree_totals& totals, const std::vector<subtree>& parts,
                       const std::vector<std::string>& files, std::vector<const char*>& rules,
                       std::vector<std::vector<leaf>>& leaves)
{
    const std::size_t file_units = (files.size() + files_per_unit - 1) / files_per_unit;
    const std::size_t units = file_units + parts.size();
    rules.assign(units, nullptr);
    leaves.assign(units, {});
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        tree_judge judge(totals);
        for (std::size_t i = next.fetch_add(1); i < units; i = next.fetch_add(1)) {
            const char* broken = nullptr;
            const bool sound = i < file_units
                ? judge.judge_files(root, files, i * files_per_unit, std::min(files.size(), (i + 1) * files_per_unit),
                                    broken)
                : judge.walk(root, parts[i - file_units], broken);
            if (!sound)
                rules[i] = broken;
            leaves[i] = std::move(judge.leaves());
            judge.leaves().clear();
        }
    };
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    const std::size_t wanted = std::min<std::size_t>({static_cast<std::size_t>(cpus > 0 ? cpus : 1), max_walkers,
                                                      units});
    std::vector<std::thread> walkers;
    for (std::size_t i = 1; i < wanted; ++i) {
        try {
            walkers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& walker : walkers)
        walker.join();
}

// Puts the leaves into the registry, in order; false names the rule broken.
[[nodiscard]] bool record_leaves(const std::vector<leaf>& found, const char*& rule)
{
    for (const leaf& l : found) {
        const fault recorded = remember(l.path.c_str(), l.is_directory);
        if (recorded)
            continue;
        switch (recorded.rule) {
        case fault_rule::registry_fold: rule = "a name that is not valid UTF-8 or folds too long"; break;
        case fault_rule::registry_capacity:
        case fault_rule::registry_budget: rule = "more entries or name bytes than the helper records"; break;
        case fault_rule::registry_memory:
        case fault_rule::registry_seed: rule = "the names could not be compared"; break;
        default: rule = "two names that are the same after case and width folding"; break;
        }
        return false;
    }
    return true;
}

} // namespace

bool verify_staged_tree(int staging, const summary& expected, std::uint64_t archive_size, const char*& rule)
{
    errno = 0;
    if (expected.entries > max_staged_nodes) {
        rule = "the summary claims more entries than the helper makes";
        return false;
    }
    if (archive_size == 0 || archive_size > max_snapshot_bytes) {
        rule = "the archive's size is not one the helper admits";
        return false;
    }
    staging_identity identity;
    if (!identify_staging(staging, identity, rule))
        return false;

    // Staging's own level in this thread; the directories below it are
    // walked side by side, each subtree by one walker.
    tree_totals totals(identity, expected, archive_size);
    tree_judge top(totals);
    std::vector<subtree> parts;
    std::vector<std::string> files;
    if (!top.walk(staging, &parts, &files, rule))
        return false;
    std::vector<const char*> rules;
    std::vector<std::vector<leaf>> leaves;
    walk_side_by_side(staging, totals, parts, files, rules, leaves);
    // The first subtree in listing order that broke a rule names it.
    for (const char* broken : rules) {
        if (broken != nullptr) {
            rule = broken;
            return false;
        }
    }

    const std::lock_guard<std::mutex> registry_held(registry_use);
    struct forget {
        ~forget() { forget_all(); }
    } forget_keys;
    forget_all();
    if (!record_leaves(top.leaves(), rule))
        return false;
    for (const std::vector<leaf>& part : leaves) {
        if (!record_leaves(part, rule))
            return false;
    }
    errno = 0;
    if (totals.files != expected.files) {
        rule = totals.files < expected.files ? "fewer files than the summary" : "more files than the summary";
        return false;
    }
    if (totals.bytes != expected.bytes) {
        rule = "fewer bytes than the summary";
        return false;
    }
    if (totals.nodes != expected.entries) {
        rule = "fewer entries than the summary";
        return false;
    }
    return true;
}

} // namespace velmora
