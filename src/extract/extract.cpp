// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "extract/extract.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform.h"
#include "common/unique_fd.h"
#include "extract/path_policy.h"
#include "extract/registry.h"

static_assert(max_file_size <= max_total_size, "the total check subtracts one file's size from the total limit");

namespace {

constexpr mode_t created_directory_mode = 0700;
constexpr mode_t created_file_mode = 0600;

// Bytes of a file written between two requests for early write-back: large
// enough that small files (below it) never ask and the calls stay few, small
// enough that files of a few MiB ask several times, so that the fsync after a
// file waits for at most this much data and what is still in flight.
constexpr std::uint64_t write_back_step = 1'048'576;
static_assert(write_back_step % transfer_bytes == 0, "requests start and end on a transfer boundary");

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

// Only plain files and directories with a declared size become entries:
// links could point the next entry outside staging, devices and FIFOs are not
// data, and an unsized or sparse entry defeats the size limits.
[[nodiscard]] bool plain_entry(archive_entry* entry)
{
    const auto type = archive_entry_filetype(entry);
    return (type == AE_IFREG || type == AE_IFDIR)
        && archive_entry_symlink(entry) == nullptr
        && archive_entry_hardlink(entry) == nullptr
        && archive_entry_is_encrypted(entry) == 0
        && archive_entry_sparse_count(entry) <= 0
        && archive_entry_size_is_set(entry) != 0;
}

[[nodiscard]] bool write_all(int fd, const std::uint8_t* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t put = write(fd, data, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Streams the current entry's data into fd, refusing the first byte beyond
// the declared size before it is written. written counts what reached fd.
// Every write_back_step bytes it asks for write-back of the step just written,
// so that the device works while the decoder does and the caller's fsync
// waits only for the tail; the answer is ignored, since that fsync decides.
[[nodiscard]] bool copy_data(archive* reader, int fd, bool is_directory, std::uint64_t size,
                             std::uint64_t& written)
{
    static std::uint8_t buffer[transfer_bytes];
    std::uint64_t requested = 0; // bytes before this offset were handed to write-back
    for (;;) {
        const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0 || is_directory)
            return false;
        const auto got = static_cast<std::uint64_t>(n);
        if (got > size - written)
            return false;
        if (!write_all(fd, buffer, static_cast<std::size_t>(n)))
            return false;
        written += got;
        if (written - requested >= write_back_step) {
            static_cast<void>(start_write_back(fd, requested, written - requested));
            requested = written;
        }
    }
}

// Files whose data is complete but not yet synced, at most a window of
// them. Syncing them in a row lets one journal commit carry the creation of
// them all: the first fsync waits for the commit, the others find their
// metadata on disk already. Every file is still synced, and its sync checked,
// before it is closed and before the run can succeed; a failure refuses the
// run with the content sentence.
class unsynced_files {
public:
    // The window leaves room for every other descriptor the run holds (the
    // snapshot, staging, the standard streams, open_entry's two, the
    // reader's) under the process's descriptor limit, whatever it was set to;
    // with little room it shrinks to one file, synced at once.
    unsynced_files()
    {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > reserved_descriptors)
            window_ = std::min<rlim_t>(limit.rlim_cur - reserved_descriptors, max_window);
    }

    // Takes fd; syncs and closes the whole window once it is full.
    [[nodiscard]] bool add(unique_fd fd)
    {
        // Write-back starts now, so the window's data is on its way to the
        // device before the first fsync waits for it.
        static_cast<void>(start_write_back(fd.get(), 0, 0));
        files_[count_++] = std::move(fd);
        return count_ < window_ || sync_all();
    }

    [[nodiscard]] bool sync_all()
    {
        bool synced = true;
        for (std::size_t i = 0; i < count_; ++i) {
            synced = fsync(files_[i].get()) == 0 && synced;
            synced = files_[i].close_checked() && synced;
        }
        count_ = 0;
        return synced;
    }

private:
    static constexpr std::size_t max_window = 32;
    static constexpr rlim_t reserved_descriptors = 32;
    unique_fd files_[max_window];
    std::size_t window_ = 1;
    std::size_t count_ = 0;
};

[[nodiscard]] refusal finish(archive* reader, std::uint64_t declared_files, int staging_fd)
{
    const int encrypted = archive_read_has_encrypted_entries(reader);
    if (key_count == 0)
        return refusal::end_marker;
    if (declared_files != 0 && key_count != declared_files)
        return refusal::end_marker;
    // RAR5's reader cannot tell ahead of time whether entries are encrypted;
    // the envelope walk and the per-entry checks have already refused them.
    const bool encryption_clear
        = encrypted == 0 || (encrypted == ARCHIVE_READ_FORMAT_ENCRYPTION_UNSUPPORTED && is_rar5(reader));
    if (!encryption_clear)
        return refusal::end_marker;
    if (archive_read_close(reader) != ARCHIVE_OK)
        return refusal::end_marker;
    if (fsync(staging_fd) != 0)
        return refusal::end_marker;
    return refusal::none;
}

} // namespace

refusal extract_archive(int snapshot_fd, int staging_fd, std::uint64_t snapshot_size, std::uint64_t declared_files,
                        std::size_t& files, std::uint64_t& bytes)
{
    reader_ptr reader(archive_read_new());
    if (!reader)
        return refusal::reader_memory;
    // No other filter or format: an archive inside a compression wrapper, or
    // any other container, is never read.
    if (archive_read_support_filter_none(reader.get()) != ARCHIVE_OK
        || archive_read_support_format_7zip(reader.get()) != ARCHIVE_OK
        || archive_read_support_format_rar(reader.get()) != ARCHIVE_OK
        || archive_read_support_format_rar5(reader.get()) != ARCHIVE_OK
        || archive_read_open_fd(reader.get(), snapshot_fd, transfer_bytes) != ARCHIVE_OK)
        return refusal::reader_open;

    // snapshot_size is at most 268,435,456, so the product cannot overflow.
    const std::uint64_t ratio_limit = snapshot_size * ratio_factor + ratio_allowance;
    std::size_t file_count = 0;
    std::uint64_t total = 0;
    unsynced_files unsynced;
    char path[path_buffer_bytes];

    for (;;) {
        archive_entry* entry = nullptr;
        const int header = archive_read_next_header(reader.get(), &entry);
        if (header == ARCHIVE_EOF)
            break;
        if (header != ARCHIVE_OK || entry == nullptr)
            return refusal::header;
        if (!accepted_format(archive_format(reader.get())))
            return refusal::format;
        if (!plain_entry(entry))
            return refusal::entry_kind;

        const bool is_directory = archive_entry_filetype(entry) == AE_IFDIR;
        // A negative size converts to a huge one and fails the first test.
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (size > max_file_size || (is_directory && size != 0) || total > max_total_size - size)
            return refusal::size_limit;
        total += size;
        if (total > ratio_limit)
            return refusal::ratio_limit;

        if (!safe_path(archive_entry_pathname_utf8(entry), is_directory, path) || !remember(path, is_directory))
            return refusal::path;
        unique_fd created(open_entry(staging_fd, path, is_directory));
        if (!created.valid())
            return refusal::create;

        // libarchive's RAR5 reader answers every data read on a directory with
        // an error; its declared size is already held to 0, so it is not asked.
        std::uint64_t written = 0;
        const bool copied
            = (is_directory && is_rar5(reader.get())) || copy_data(reader.get(), created.get(), is_directory, size, written);
        const bool complete = written == size && archive_entry_is_encrypted(entry) == 0;
        if (!complete || !copied)
            return refusal::content;
        if (is_directory) {
            if (!created.close_checked())
                return refusal::content;
        } else {
            if (!unsynced.add(std::move(created)))
                return refusal::content;
            ++file_count;
        }
    }
    if (!unsynced.sync_all())
        return refusal::content;

    const refusal end = finish(reader.get(), declared_files, staging_fd);
    if (end != refusal::none)
        return end;
    files = file_count;
    bytes = total;
    return refusal::none;
}

int open_entry(int root_fd, const char* path, bool is_directory)
{
    char copy[path_buffer_bytes];
    const std::size_t length = strnlen(path, sizeof copy);
    if (length >= sizeof copy)
        return -1;
    std::memcpy(copy, path, length + 1);

    unique_fd current(dup(root_fd));
    if (!current.valid())
        return -1;
    char* state = nullptr;
    char* component = strtok_r(copy, "/", &state);
    if (component == nullptr)
        return -1;

    while (component != nullptr) {
        char* next = strtok_r(nullptr, "/", &state);
        if (!is_directory && next == nullptr) {
            // O_EXCL with O_CREAT fails on anything of that name, a dangling
            // link included: nothing is overwritten or reached through a link.
            return openat(current.get(), component, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, created_file_mode);
        }
        if (mkdirat(current.get(), component, created_directory_mode) != 0 && errno != EEXIST)
            return -1;
        // Whatever already stands under the name must be a real directory.
        unique_fd opened(openat(current.get(), component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened.valid())
            return -1;
        if (next == nullptr)
            return opened.release();
        current = std::move(opened);
        component = next;
    }
    return -1;
}
