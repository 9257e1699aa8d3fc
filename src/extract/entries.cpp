// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The entry loop: one libarchive reader over the admitted snapshot, every
// header judged (kind, sizes, path policy, registry) and every entry made
// and filled in archive order, then the end checks. The entry tree makes
// the nodes (entry_tree.h); durability.h decides how they become durable.
// About 450 lines, kept whole: the per-entry rules (kind, sizes, path,
// content), where an entry's data comes from, and the loop that applies them
// in archive order are one judgement, read top to bottom in the order an
// entry meets them.
#include "extract/extract.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "common/checksum.h"
#include "common/entry_names.h"
#include "common/crc32.h"
#include "common/file_checks.h"
#include "common/platform.h"
#include "common/posix.h"
#include "common/unique_fd.h"
#include "extract/durability.h"
#include "extract/entry_tree.h"
#include "extract/readers.h"
#include "paths/path_policy.h"
#include "paths/registry.h"

static_assert(max_file_size <= max_total_size, "the total check subtracts one file's size from the total limit");

namespace {

using enum fault_rule;
using namespace extraction;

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

// Where the loop takes an entry's data from: its own reader, or the reader
// thread that decodes the entry. When that thread gives up, the loop's reader
// decodes the entry from its start and passes over the bytes the thread
// already gave, which are the same bytes in the same chunks: a reader hands
// the same data whether the entries before were read or skipped.
class entry_data {
public:
    entry_data(archive* reader, reader_threads* threads, std::size_t index)
        : reader_(reader), threads_(threads != nullptr && threads->decodes(index) ? threads : nullptr), index_(index)
    {
    }
    entry_data(const entry_data&) = delete;
    entry_data& operator=(const entry_data&) = delete;
    ~entry_data()
    {
        if (threads_ != nullptr)
            threads_->done(index_);
    }

    // archive_read_data's answer for the next chunk, its bytes at data.
    [[nodiscard]] la_ssize_t next(const std::uint8_t*& data)
    {
        if (threads_ != nullptr) {
            const la_ssize_t n = threads_->next(index_, data);
            if (n >= 0) {
                given_ += static_cast<std::uint64_t>(n);
                return n;
            }
            threads_ = nullptr;
            while (given_ > 0) {
                const la_ssize_t passed = archive_read_data(reader_, buffer_, sizeof buffer_);
                if (passed <= 0)
                    return passed;
                const auto got = static_cast<std::uint64_t>(passed);
                if (got > given_) {
                    data = buffer_ + given_;
                    const auto rest = static_cast<la_ssize_t>(got - given_);
                    given_ = 0;
                    return rest;
                }
                given_ -= got;
            }
        }
        data = buffer_;
        return archive_read_data(reader_, buffer_, sizeof buffer_);
    }

private:
    static std::uint8_t buffer_[transfer_bytes];
    archive* reader_;
    reader_threads* threads_;
    std::size_t index_;
    std::uint64_t given_ = 0; // bytes the thread gave
};
std::uint8_t entry_data::buffer_[transfer_bytes];

// Streams the current entry's data into fd, refusing the first byte beyond
// the declared size before it is written. written counts what reached fd, and
// crc, when asked for, is the CRC-32 of those bytes, computed on the way.
// Every write_back_step bytes it asks for write-back of the step just written,
// so that the device works while the decoder does and the durability point
// waits only for the tail; the answer is ignored, since that sync decides.
[[nodiscard]] bool copy_data(entry_data& source, int fd, bool is_directory, std::uint64_t size,
                             std::uint64_t& written, std::uint32_t* crc)
{
    std::uint64_t requested = 0; // bytes before this offset were handed to write-back
    std::uint32_t running = 0;
    for (;;) {
        const std::uint8_t* buffer = nullptr;
        const la_ssize_t n = source.next(buffer);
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
[[nodiscard]] refusal take_entries(archive* reader, reader_threads* threads, std::uint64_t ratio_limit,
                                   directory_chain& chain, durability& durable, const entry_hooks* hooks,
                                   std::size_t& file_count, std::uint64_t& total, fault& why)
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
            entry_data own(reader, nullptr, index);
            const bool copied = is_rar5(reader) || copy_data(own, -1, true, 0, written, nullptr);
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
        entry_data source(reader, threads, index);
        const bool copied = matched && copy_data(source, created.get(), false, size, written, checked ? &crc : nullptr);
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
    if (!prepared_resources().prepared)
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
    const durability_plan plan = plan_durability(snapshot_fd, staging_fd, snapshot_size, declared_files);
    durability durable(staging_fd, plan.mode);
    durable.set_window(plan.held_files);
    directory_chain chain(staging_fd, plan.chain_capacity, durable.syncs_files());
    // Reader threads, when the archive's units and the run's means allow
    // them; the confinement is in force already and binds them too.
    reader_threads threads;
    const std::size_t thread_count = reader_threads_for(snapshot_size, prepared_resources().processors,
                                                        prepared_resources().forced_readers);
    if (thread_count >= 2)
        threads.start({snapshot_fd, nullptr, snapshot_size}, thread_count);
    fault taken_why = passed;
    const refusal taken = take_entries(reader.get(), thread_count >= 2 ? &threads : nullptr, ratio_limit, chain,
                                       durable, hooks, file_count, total, taken_why);
    threads.stop();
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
