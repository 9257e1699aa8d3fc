// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "extract/extract.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/checksum.h"
#include "common/entry_names.h"
#include "common/crc32.h"
#include "common/file_checks.h"
#include "common/platform.h"
#include "common/posix.h"
#include "common/unique_fd.h"
#include "paths/path_policy.h"
#include "paths/registry.h"

static_assert(max_file_size <= max_total_size, "the total check subtracts one file's size from the total limit");

namespace {

using enum fault_rule;

constexpr mode_t created_directory_mode = staged_directory_mode;
constexpr mode_t created_file_mode = staged_file_mode;

// Bytes of a file written between two requests for early write-back: large
// enough that small files (below it) never ask and the calls stay few, small
// enough that files of a few MiB ask several times, so that the fsync after a
// file waits for at most this much data and what is still in flight.
constexpr std::uint64_t write_back_step = 1'048'576;
static_assert(write_back_step % transfer_bytes == 0, "requests start and end on a transfer boundary");

// Smallest file whose write-back is started when it is complete, where one
// sync of the file system ends the run. A request costs about 20 us however
// small the file (10,000 files of 1 to 4 KiB: 207 ms of the run), more than
// writing a file of that size takes the device, which the sync at the end
// writes in one batch with the rest; from 64 KiB on the device's time for a
// file is several times the request's, and the overlap is worth it.
constexpr std::uint64_t write_back_smallest = 65'536; // inclusive

// Smallest file whose space is reserved before its data is written: a call
// (about 25 us) is worth it only where the writes it spares are many.
constexpr std::uint64_t reserved_smallest = write_back_smallest; // inclusive

struct reader_free {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using reader_ptr = std::unique_ptr<archive, reader_free>;

[[nodiscard]] bool accepted_format(int format)
{
    const int base = format & ARCHIVE_FORMAT_BASE_MASK;
    return base == ARCHIVE_FORMAT_RAR || base == ARCHIVE_FORMAT_7ZIP || base == ARCHIVE_FORMAT_RAR_V5;
}

[[nodiscard]] bool is_rar5(archive* reader)
{
    return (archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAR_V5;
}

// An entry without a file type (0): a 7-Zip attribute with Unix permission
// bits and no type, as py7zr writes them, or a RAR file whose Unix mode has
// none. libarchive's own disk writer, 7-Zip and unrar make it a regular
// file, and so does extraction when nothing else says it is a directory:
// for 7-Zip libarchive has made a directory of every record the header's
// vectors call one, and the name audit refused a record whose Windows half
// says directory (seven_header.kind); for RAR the walk's record of the file
// header must not call it one. A link target, encryption, sparseness or a
// missing size still refuse it in entry_kind_rule.
[[nodiscard]] bool untyped_file(archive* reader, std::size_t index)
{
    switch (archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_7ZIP: return true;
    case ARCHIVE_FORMAT_RAR:
    case ARCHIVE_FORMAT_RAR_V5: return index < file_check_count && !file_checks[index].directory;
    default: return false;
    }
}

// libarchive 3.6.2 (and its sources since) ends the process with exit(1)
// and "No memory" when a name, link target or version-suffixed name fails to
// convert while errno already holds ENOMEM, whatever left it there: a RAR5
// name that is not valid UTF-8, which the walk passes and the registry
// refuses, would end the run outside the protocol after any earlier
// allocation failure that was handled (a decoder's, the C library's). So
// errno is cleared right before every call that may convert one: the header
// read (RAR5's reader converts the name, its version suffix and link targets
// there) and the name and link accessors.
[[nodiscard]] const char* converted(const char* (*accessor)(archive_entry*), archive_entry* entry)
{
    errno = 0;
    return accessor(entry);
}

// Only plain files and directories with a declared size become entries:
// links could point the next entry outside staging, devices and FIFOs are not
// data, and an unsized or sparse entry defeats the size limits. The rule an
// entry breaks, by what it is, or none for a plain entry; each of them gives
// the entry-kind sentence. A hard link comes only from a RAR5 redirection
// record, which the walk refuses before; no reader of these three formats
// yields a sparse entry in 3.6.2, so that rule stands behind the readers with
// no row of its own. An unsized entry comes from the RAR reader alone (the
// RAR5 reader refuses an unknown size itself): it takes a file block named
// as the one before it for that file's next part and yields an entry with
// neither name, type nor size.
[[nodiscard]] fault_rule entry_kind_rule(archive* reader, std::size_t index, archive_entry* entry)
{
    const auto type = archive_entry_filetype(entry);
    if (converted(archive_entry_hardlink, entry) != nullptr)
        return extract_hardlink;
    if (converted(archive_entry_symlink, entry) != nullptr || type == AE_IFLNK)
        return extract_symlink;
    if (archive_entry_is_encrypted(entry) != 0)
        return extract_entry_encrypted;
    switch (type) {
    case AE_IFREG:
    case AE_IFDIR: break;
    case AE_IFCHR:
    case AE_IFBLK: return extract_device;
    case AE_IFIFO: return extract_fifo;
    case AE_IFSOCK: return extract_socket;
    default:
        if (type != 0 || !untyped_file(reader, index))
            return extract_entry_kind;
        break;
    }
    if (archive_entry_sparse_count(entry) > 0)
        return extract_sparse;
    if (archive_entry_size_is_set(entry) == 0)
        return extract_unsized;
    return none;
}

// Streams the current entry's data into fd, refusing the first byte beyond
// the declared size before it is written. written counts what reached fd, and
// crc, when asked for, is the CRC-32 of those bytes, computed on the way.
// Every write_back_step bytes it asks for write-back of the step just written,
// so that the device works while the decoder does and the durability point
// waits only for the tail; the answer is ignored, since that sync decides.
[[nodiscard]] bool copy_data(archive* reader, int fd, bool is_directory, std::uint64_t size,
                             std::uint64_t& written, std::uint32_t* crc)
{
    static std::uint8_t buffer[transfer_bytes];
    std::uint64_t requested = 0; // bytes before this offset were handed to write-back
    std::uint32_t running = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0 || is_directory)
            return false;
        const auto got = static_cast<std::uint64_t>(n);
        if (got > size - written)
            return false;
        if (!write_all(fd, buffer, static_cast<std::size_t>(n)))
            return false;
        if (crc != nullptr)
            running = crc32_update(running, buffer, static_cast<std::size_t>(n));
        written += got;
        if (written - requested >= write_back_step) {
            static_cast<void>(start_write_back(fd, requested, written - requested));
            requested = written;
        }
    }
    if (crc != nullptr)
        *crc = running;
    return true;
}

// How this run makes its entries durable, and the descriptors it may hold,
// learnt once before the process confines itself (prepare_extraction).
struct run_resources {
    bool prepared = false;
    bool sync_each_file = true;     // the kernel's syncfs cannot report write-back errors
    std::uint64_t system_unwritten = 0; // file data in memory not yet on any device, when prepared
    std::size_t free_descriptors = 0; // free below the limit when prepared
};
run_resources resources;

// Descriptors the directory chain (and a sync window) leave to everything
// else: the snapshot and staging (opened after prepare_extraction counted),
// the archive reader's own, and the walk's peak of two beyond the chain (a
// directory not kept plus the one just opened, or the file being created).
constexpr std::size_t opened_after_count = 2;
constexpr std::size_t reader_reserve = 2;
constexpr std::size_t walk_peak = 2;

[[nodiscard]] std::size_t chain_capacity(std::size_t free)
{
    const std::size_t kept_back = opened_after_count + reader_reserve + walk_peak;
    return free > kept_back ? std::min(free - kept_back, max_components) : 0;
}

// The one durability point of a run. On a kernel whose syncfs reports
// write-back errors, files are not synced one by one: each file's write-back
// is started when its data is complete, and one sync of the staging file
// system makes every file and directory durable together, so the journal
// commits once rather than once per file. Otherwise each file is synced:
// at once on kernels whose syncfs cannot report errors, and in a window of
// files held open where the sync of the file system is avoided for the
// archive's shape (see sync_mode_for), so that the files' tails are written
// while the next ones are decoded and the first fsync commits the creation
// of them all. Whichever way, no run succeeds before its syncs succeeded, and
// the first refusal of a run is preceded by the sync of what was written
// before it, so a failing sync is reported as the content sentence a run
// that synced each file at once would have given.
enum class sync_mode { one_sync, each_file, each_file_deferred };

class durability {
public:
    durability(int staging_fd, sync_mode mode) : staging_fd_(staging_fd), mode_(mode) {}

    [[nodiscard]] bool syncs_files() const { return mode_ != sync_mode::one_sync; }

    // Takes a file whose data (size bytes) is complete; false when a sync or
    // close failed.
    [[nodiscard]] bool file_complete(unique_fd fd, std::uint64_t size)
    {
        switch (mode_) {
        case sync_mode::one_sync:
            if (size >= write_back_smallest)
                static_cast<void>(start_write_back(fd.get(), 0, 0));
            unsynced_ = true;
            return fd.close_checked();
        case sync_mode::each_file: {
            const bool synced = fsync(fd.get()) == 0;
            return fd.close_checked() && synced;
        }
        case sync_mode::each_file_deferred: {
            static_cast<void>(start_write_back(fd.get(), 0, 0));
            pending_[pending_count_++] = std::move(fd);
            return pending_count_ < window_ || sync_pending();
        }
        }
        return false;
    }

    // Something was made below staging: a directory, or a file about to be filled.
    void created()
    {
        if (mode_ == sync_mode::one_sync)
            unsynced_ = true;
    }

    // Everything written so far is durable; false when a sync failed.
    [[nodiscard]] bool settle()
    {
        const bool previous = sync_pending();
        if (!unsynced_)
            return previous;
        unsynced_ = false;
        return sync_file_system(staging_fd_) && previous;
    }

private:
    // In the order written, so that the first failure is the earliest file's.
    [[nodiscard]] bool sync_pending()
    {
        bool synced = true;
        for (std::size_t i = 0; i < pending_count_; ++i) {
            synced = synced && fsync(pending_[i].get()) == 0;
            synced = pending_[i].close_checked() && synced;
        }
        pending_count_ = 0;
        return synced;
    }

    int staging_fd_;
    sync_mode mode_;
    bool unsynced_ = false;
public:
    static constexpr std::size_t max_window = 32;

    // each_file_deferred: files held for their syncs, at most window at a
    // time (1 to max_window), sized by the caller from the descriptors free.
    void set_window(std::size_t window) { window_ = std::clamp<std::size_t>(window, 1, max_window); }

private:
    unique_fd pending_[max_window];
    std::size_t pending_count_ = 0;
    std::size_t window_ = 1;
};

// Creates entries below the staging root one component at a time, keeping the
// descriptors of the previous entry's directories (up to a capacity sized
// from the descriptors free), so that an entry in the same or a nearby
// directory opens only the components that differ. Every directory is still
// made and entered with mkdirat and openat relative to its parent's
// descriptor, no-follow, and every file is created exclusively. A kept
// descriptor names the directory the registry's path named when it was
// opened: nothing in this process can rename or remove below staging.
// With sync_made, every directory something was made in, and every
// directory made, is fsynced before its descriptor is let go.
class directory_chain {
public:
    directory_chain(int root_fd, std::size_t capacity, bool sync_made)
        : root_fd_(root_fd), capacity_(std::min(capacity, max_components)), sync_made_(sync_made)
    {
    }
    directory_chain(const directory_chain&) = delete;
    directory_chain& operator=(const directory_chain&) = delete;
    ~directory_chain() { drop(0); }

    // For a file, a write-only descriptor on a new empty file; for a
    // directory, 0 once every component exists as a directory; -1 on failure.
    [[nodiscard]] int open(const char* path, bool is_directory)
    {
        return walk(path, is_directory ? wanted::directory : wanted::file);
    }

    // A read-only descriptor on the directory path names, made as needed
    // like open makes it, or -1. The caller holds it.
    [[nodiscard]] int open_directory(const char* path) { return walk(path, wanted::directory_descriptor); }

    // Every directory sync so far succeeded.
    [[nodiscard]] bool synced() const { return synced_; }

    // Directories made below the root so far: those the entries name and
    // those above an entry that the archive does not list itself.
    [[nodiscard]] std::size_t made_directories() const { return made_directories_; }

    // Lets every kept descriptor go, syncing as promised; false when any
    // directory sync of the run failed.
    [[nodiscard]] bool release()
    {
        drop(0);
        return synced_;
    }

private:
    enum class wanted { file, directory, directory_descriptor };

    [[nodiscard]] int walk(const char* path, wanted what)
    {
        const bool is_directory = what != wanted::file;
        char copy[path_buffer_bytes];
        const std::size_t length = strnlen(path, sizeof copy);
        if (length >= sizeof copy)
            return -1;
        std::memcpy(copy, path, length + 1);
        const char* components[max_components + 1];
        std::size_t lengths[max_components + 1];
        std::size_t count = 0;
        char* state = nullptr;
        for (char* c = strtok_r(copy, "/", &state); c != nullptr; c = strtok_r(nullptr, "/", &state)) {
            if (count == max_components + 1)
                return -1;
            components[count] = c;
            lengths[count] = std::strlen(c);
            ++count;
        }
        if (count == 0 || (!is_directory && count > max_components))
            return -1;
        const std::size_t parents = is_directory ? count : count - 1;
        if (parents > max_components)
            return -1;

        std::size_t shared = 0;
        while (shared < depth_ && shared < parents && levels_[shared].length == lengths[shared]
               && std::memcmp(names_ + levels_[shared].begin, components[shared], lengths[shared]) == 0)
            ++shared;
        drop(shared);
        // A directory whose sync just failed ends the walk before anything
        // more is made: the failure is the run's earliest.
        if (!synced_)
            return -1;

        // Beyond the kept levels one directory at a time is held.
        unique_fd loose;
        bool loose_dirty = false;
        int current = shared == 0 ? root_fd_ : levels_[shared - 1].fd.get();
        bool* current_dirty = shared == 0 ? &root_dirty_ : &levels_[shared - 1].dirty;
        for (std::size_t i = shared; i < parents; ++i) {
            const bool made = mkdirat(current, components[i], created_directory_mode) == 0;
            if (!made && errno != EEXIST) {
                let_go(loose, loose_dirty);
                return -1;
            }
            *current_dirty = *current_dirty || made;
            if (made)
                ++made_directories_;
            // Whatever already stands under the name must be a real directory.
            unique_fd opened(openat(current, components[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!opened.valid()) {
                let_go(loose, loose_dirty);
                return -1;
            }
            if (i < capacity_) {
                const std::size_t begin = i == 0 ? 0 : levels_[i - 1].begin + levels_[i - 1].length;
                std::memcpy(names_ + begin, components[i], lengths[i]);
                levels_[i].fd = std::move(opened);
                levels_[i].begin = begin;
                levels_[i].length = lengths[i];
                levels_[i].dirty = made;
                depth_ = i + 1;
                current = levels_[i].fd.get();
                current_dirty = &levels_[i].dirty;
            } else {
                let_go(loose, loose_dirty);
                // Its child was made in it already; nothing below is.
                if (!synced_)
                    return -1;
                loose = std::move(opened);
                loose_dirty = made;
                current = loose.get();
                current_dirty = &loose_dirty;
            }
        }
        if (what == wanted::directory_descriptor) {
            // The last directory is the loose one unless it is kept; a kept
            // one stays kept and the caller gets a descriptor of its own.
            if (!loose.valid())
                return openat(current, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (loose_dirty && sync_made_ && fsync(loose.get()) != 0)
                synced_ = false;
            return loose.release();
        }
        if (is_directory) {
            let_go(loose, loose_dirty);
            return 0;
        }
        // O_EXCL with O_CREAT fails on anything of that name, a dangling
        // link included: nothing is overwritten or reached through a link.
        const int file = openat(current, components[count - 1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, created_file_mode);
        *current_dirty = *current_dirty || file >= 0;
        let_go(loose, loose_dirty);
        return file;
    }

    struct level {
        unique_fd fd;
        std::size_t begin = 0;  // the component's name in names_
        std::size_t length = 0;
        bool dirty = false;     // made, or something made in it, since its last sync
    };

    void let_go(unique_fd& fd, bool dirty)
    {
        if (fd.valid() && dirty && sync_made_ && fsync(fd.get()) != 0)
            synced_ = false;
        fd.reset();
    }

    // Keeps the first depth levels.
    void drop(std::size_t depth)
    {
        while (depth_ > depth) {
            --depth_;
            let_go(levels_[depth_].fd, levels_[depth_].dirty);
        }
    }

    int root_fd_;
    std::size_t capacity_;
    bool sync_made_;
    bool synced_ = true;
    bool root_dirty_ = false; // staging itself is synced by the end checks
    std::size_t made_directories_ = 0;
    level levels_[max_components];
    std::size_t depth_ = 0;
    char names_[path_buffer_bytes];
};

// The end checks; why receives the rule that refused.
[[nodiscard]] refusal finish(archive* reader, std::uint64_t declared_files, int staging_fd, fault& why)
{
    const auto refused = [&why](fault_rule rule) {
        why = refuse(rule);
        return refusal::end_marker;
    };
    const int encrypted = archive_read_has_encrypted_entries(reader);
    if (key_count == 0)
        return refused(extract_no_entries);
    if (declared_files != 0 && key_count != declared_files)
        return refused(extract_entry_count);
    // RAR5's reader cannot tell ahead of time whether entries are encrypted;
    // the envelope walk and the per-entry checks have already refused them.
    const bool encryption_clear
        = encrypted == 0 || (encrypted == ARCHIVE_READ_FORMAT_ENCRYPTION_UNSUPPORTED && is_rar5(reader));
    if (!encryption_clear)
        return refused(extract_encryption);
    if (archive_read_close(reader) != ARCHIVE_OK)
        return refused(extract_close);
    if (fsync(staging_fd) != 0)
        return refused(extract_sync);
    return refusal::none;
}

} // namespace

namespace {
constexpr std::uint64_t one_sync_unwritten_bytes_per_entry = 262'144; // inclusive
} // namespace

bool sync_each_file_for(std::uint64_t entries, std::uint64_t snapshot_size, std::uint64_t snapshot_unwritten,
                        bool snapshot_beside_staging, std::uint64_t system_unwritten)
{
    if (entries == 0 || snapshot_size / entries < one_sync_unwritten_bytes_per_entry)
        return false;
    // The system's count includes the snapshot's own pages.
    const std::uint64_t others = system_unwritten > snapshot_unwritten ? system_unwritten - snapshot_unwritten : 0;
    const std::uint64_t written_too = others + (snapshot_beside_staging ? snapshot_unwritten : 0);
    return written_too / entries >= one_sync_unwritten_bytes_per_entry;
}

void prepare_extraction()
{
    resources.sync_each_file = !file_system_sync_reports_errors();
    std::uint64_t unwritten = 0;
    resources.system_unwritten = system_unwritten_bytes(unwritten) ? unwritten : 0;
    std::size_t free = 0;
    resources.free_descriptors = free_descriptors(free) ? free : 0;
    resources.prepared = true;
}

namespace {

// The RAR walk's record of the entry at index, when one was kept: the reader
// yields one entry per file header, in order, so the k-th entry is the k-th
// file header. A regular file that has no record, or whose declared size is
// not the one the walk read, cannot be matched with certainty and is refused.
[[nodiscard]] bool matching_check(std::size_t index, std::uint64_t size, const file_check*& check)
{
    check = nullptr;
    if (file_check_count == 0)
        return true;
    if (index >= file_check_count || file_checks[index].unpacked_size != size)
        return false;
    check = &file_checks[index];
    return true;
}

// One sync of the staging file system also writes everything else dirty
// there: the host's fresh copy of the snapshot usually is, on the same file
// system, and so is whatever another writer has just written. Against one
// fsync per entry (a journal commit each, about half a millisecond) that
// costs its writing (a few milliseconds per MiB): archives of few large
// entries whose sync would also write that much sync each file instead, in
// a window when descriptors are free for it (see sync_each_file_for). The
// snapshot counts by its pages not yet written as far as the kernel tells,
// all of it where it cannot: a snapshot already on its device, such as an
// archive extracted in place, costs the one sync nothing. Every run on a
// kernel whose syncfs cannot report errors syncs each file at once.
// entries is what the header walks counted.
constexpr std::size_t deferred_file = 1; // descriptor held for each

[[nodiscard]] sync_mode sync_mode_for(int snapshot_fd, int staging_fd, std::uint64_t snapshot_size,
                                      std::uint64_t declared)
{
    if (resources.sync_each_file)
        return sync_mode::each_file;
    const std::uint64_t entries = file_check_count != 0 ? file_check_count : declared;
    struct stat snapshot{};
    struct stat staging{};
    if (entries == 0 || fstat(snapshot_fd, &snapshot) != 0 || fstat(staging_fd, &staging) != 0)
        return sync_mode::one_sync;
    std::uint64_t unwritten = snapshot_size;
    if (unwritten_bytes(snapshot_fd, unwritten))
        unwritten = std::min(unwritten, snapshot_size);
    else
        unwritten = snapshot_size;
    if (!sync_each_file_for(entries, snapshot_size, unwritten, snapshot.st_dev == staging.st_dev,
                            resources.system_unwritten))
        return sync_mode::one_sync;
    return chain_capacity(resources.free_descriptors) >= 2 * deferred_file ? sync_mode::each_file_deferred
                                                                           : sync_mode::each_file;
}

// For the diagnostic pass: the entry's name as the reader reports it, the
// UTF-8 form the path policy judges, else the raw one.
void note_pathname(std::size_t index, archive_entry* entry)
{
    if (!entry_names_kept())
        return;
    const char* name = converted(archive_entry_pathname_utf8, entry);
    if (name == nullptr)
        name = converted(archive_entry_pathname, entry);
    if (name != nullptr)
        note_entry_name(index, reinterpret_cast<const std::uint8_t*>(name), std::strlen(name));
}

// Runs one entry step and gives its answer; the hooks that are set are called around it.
template <class Step>
[[nodiscard]] auto observed(const entry_hooks* hooks, entry_step step, Step&& body) -> decltype(body())
{
    if (hooks == nullptr)
        return body();
    if (hooks->step_begin != nullptr)
        hooks->step_begin(hooks->context, step);
    const auto answer = body();
    if (hooks->step_end != nullptr)
        hooks->step_end(hooks->context, step);
    return answer;
}

// The entries one by one, from the first header to the end of the archive.
// why receives the rule that refused, with the entry's index.
[[nodiscard]] refusal take_entries(archive* reader, std::uint64_t ratio_limit, directory_chain& chain,
                                   durability& durable, const entry_hooks* hooks, std::size_t& file_count,
                                   std::uint64_t& total, fault& why)
{
    char path[path_buffer_bytes];
    forget_entry_names();
    for (std::size_t index = 0;; ++index) {
        const auto refused = [&why, index](refusal phase, fault rule) {
            why = at_entry(rule, index);
            return phase;
        };
        archive_entry* entry = nullptr;
        errno = 0; // see converted
        const int header = archive_read_next_header(reader, &entry);
        if (header == ARCHIVE_EOF)
            return refusal::none;
        if (header != ARCHIVE_OK || entry == nullptr)
            return refused(refusal::header, refuse(extract_header));
        note_pathname(index, entry);
        if (!accepted_format(archive_format(reader)))
            return refused(refusal::format, refuse(extract_format));
        if (const fault_rule kind = entry_kind_rule(reader, index, entry); kind != none)
            return refused(refusal::entry_kind, refuse(kind));

        const bool is_directory = archive_entry_filetype(entry) == AE_IFDIR;
        // A negative size converts to a huge one and fails the first test.
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (size > max_file_size || (is_directory && size != 0) || total > max_total_size - size)
            return refused(refusal::size_limit, refuse(extract_size));
        total += size;
        if (total > ratio_limit)
            return refused(refusal::ratio_limit, refuse(extract_ratio));

        const char* name = converted(archive_entry_pathname_utf8, entry);
        if (const fault policy
            = observed(hooks, entry_step::path_policy, [&] { return safe_path(name, is_directory, path); });
            !policy)
            return refused(refusal::path, policy);
        if (const fault recorded = observed(hooks, entry_step::registry, [&] { return remember(path, is_directory); });
            !recorded)
            return refused(refusal::path, recorded);
        const int opened = chain.open(path, is_directory);
        if (!chain.synced()) {
            if (opened > 0)
                close(opened);
            return refused(refusal::content, refuse(extract_sync));
        }
        if (opened < 0)
            return refused(refusal::create, refuse(extract_create));
        durable.created();

        if (is_directory) {
            // libarchive's RAR5 reader answers every data read on a directory
            // with an error; its declared size is already held to 0, so it is
            // not asked. Any other reader that hands a directory data fails
            // the copy before anything is written.
            std::uint64_t written = 0;
            const bool copied = is_rar5(reader) || copy_data(reader, -1, true, 0, written, nullptr);
            if (!copied)
                return refused(refusal::content, refuse(extract_directory_data));
            if (archive_entry_is_encrypted(entry) != 0)
                return refused(refusal::content, refuse(extract_encrypted));
            continue;
        }

        unique_fd created(opened);
        const file_check* check = nullptr;
        const bool matched = matching_check(index, size, check);
        std::uint64_t written = 0;
        std::uint32_t crc = 0;
        const bool checked = check != nullptr && check->has_crc;
        // A large file's blocks are placed before its data arrives, which
        // saves the kernel time of delayed allocation in every write and
        // in write-back (rar5-stored-mixed: about 15 ms of 190).
        if (matched && size >= reserved_smallest)
            static_cast<void>(reserve_file_space(created.get(), size));
        const bool copied = matched && copy_data(reader, created.get(), false, size, written, checked ? &crc : nullptr);
        const bool crc_sound = !checked || checksum_matches(check->crc, crc);
        // The first of the content rules that refused, in the order the data
        // meets them.
        const fault_rule content = !matched                                 ? extract_unmatched_check
            : !copied                                                      ? extract_data
            : written != size                                              ? extract_length
            : archive_entry_is_encrypted(entry) != 0                       ? extract_encrypted
            : !crc_sound                                                   ? extract_data_crc
                                                                           : none;
        if (content != none) {
            static_cast<void>(created.close_checked());
            return refused(refusal::content, refuse(content));
        }
        if (!durable.file_complete(std::move(created), size))
            return refused(refusal::content, refuse(extract_sync));
        ++file_count;
    }
}

} // namespace

reader_setup open_archive_reader(int fd, archive*& reader)
{
    reader_ptr made(archive_read_new());
    reader = nullptr;
    if (!made)
        return reader_setup::no_memory;
    // No other filter or format: an archive inside a compression wrapper, or
    // any other container, is never read.
    if (archive_read_support_filter_none(made.get()) != ARCHIVE_OK
        || archive_read_support_format_7zip(made.get()) != ARCHIVE_OK
        || archive_read_support_format_rar(made.get()) != ARCHIVE_OK
        || archive_read_support_format_rar5(made.get()) != ARCHIVE_OK
        || archive_read_open_fd(made.get(), fd, transfer_bytes) != ARCHIVE_OK)
        return reader_setup::not_opened;
    reader = made.release();
    return reader_setup::made;
}

refusal extract_archive(int snapshot_fd, int staging_fd, std::uint64_t snapshot_size, std::uint64_t declared_files,
                        std::size_t& files, std::uint64_t& bytes, fault& why, const entry_hooks* hooks,
                        std::size_t* made_directories)
{
    why = passed;
    if (!resources.prepared)
        prepare_extraction();

    archive* opened = nullptr;
    const reader_setup setup = open_archive_reader(snapshot_fd, opened);
    reader_ptr reader(opened);
    if (setup == reader_setup::no_memory) {
        why = refuse(extract_reader_memory);
        return refusal::reader_memory;
    }
    if (setup != reader_setup::made) {
        why = refuse(extract_reader_open);
        return refusal::reader_open;
    }

    // snapshot_size is at most 268,435,456, so the product cannot overflow.
    const std::uint64_t ratio_limit = snapshot_size * ratio_factor + ratio_allowance;
    std::size_t file_count = 0;
    std::uint64_t total = 0;
    const sync_mode mode = sync_mode_for(snapshot_fd, staging_fd, snapshot_size, declared_files);
    durability durable(staging_fd, mode);
    // Few large entries: half of what is free holds files for their syncs,
    // the rest keeps directories.
    const std::size_t spare = chain_capacity(resources.free_descriptors);
    const std::size_t held_files
        = mode == sync_mode::each_file_deferred ? std::min(spare / 2, durability::max_window) : 0;
    durable.set_window(held_files);
    directory_chain chain(staging_fd, spare - held_files, durable.syncs_files());
    fault taken_why = passed;
    const refusal taken = take_entries(reader.get(), ratio_limit, chain, durable, hooks, file_count, total, taken_why);
    // What was written before the first refusal, or before the end checks,
    // is made durable first: a failing sync is the earliest failure.
    const bool directories_synced = chain.release();
    if (!durable.settle() || !directories_synced) {
        why = refuse(extract_sync);
        return refusal::content;
    }
    if (taken != refusal::none) {
        why = taken_why;
        return taken;
    }

    // A RAR archive declares one entry per file header the walk counted.
    const std::uint64_t expected = file_check_count != 0 ? file_check_count : declared_files;
    const refusal end = finish(reader.get(), expected, staging_fd, why);
    if (end != refusal::none)
        return end;
    files = file_count;
    bytes = total;
    if (made_directories != nullptr)
        *made_directories = chain.made_directories();
    return refusal::none;
}

int open_entry(int root_fd, const char* path, bool is_directory)
{
    // Nothing kept: the call holds one directory at a time and leaves none open.
    directory_chain chain(root_fd, 0, false);
    return is_directory ? chain.open_directory(path) : chain.open(path, false);
}
