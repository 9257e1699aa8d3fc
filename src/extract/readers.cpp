// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// About 400 lines in one file: the threads' side (batches, their readers
// over the snapshot, filling the ring) and the loop's side (taking from the
// ring, giving up on a thread) share one ring and its locking, which is
// checked only when both sides are read together.
#include "extract/readers.h"

#include <archive_entry.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "common/decode_units.h"
#include "common/platform.h"

namespace extraction {

namespace {

// What a slot holds besides its bytes.
struct slot_record {
    std::size_t entry = 0;
    la_ssize_t n = 0; // archive_read_data's answer; gave_up: nothing more comes
};
constexpr la_ssize_t gave_up = -2;

// libarchive's 7-Zip reader skips a folder without decoding it only until it
// has decoded one: from then on it decodes every folder it passes. So the
// units are taken in batches of consecutive units, each batch by a reader of
// its own that skips to the batch's first entry and decodes the batch; the
// batches go to the threads in turn, so that while the loop writes one batch
// the threads decode the next ones. A few batches a thread keep the threads
// busy to the end while the headers each reader walks stay few.
constexpr std::size_t batches_per_thread = 4;

struct batch_plan {
    std::size_t count = 0;  // batches
    std::size_t threads = 0;
    std::size_t first[max_reader_threads * batches_per_thread]{};
    std::size_t last[max_reader_threads * batches_per_thread]{};
};

[[nodiscard]] std::size_t batch_of(const batch_plan& plan, std::uint32_t unit)
{
    return static_cast<std::size_t>(std::uint64_t{unit} * plan.count / independent_units.unit_count);
}

// The batch whose data the entry at index is, or plan.count for none.
[[nodiscard]] std::size_t entry_batch(const batch_plan& plan, std::size_t index)
{
    const decode_units& units = independent_units;
    if (plan.count == 0 || index >= units.entry_count || units.unit_of[index] == no_unit)
        return plan.count;
    return batch_of(plan, units.unit_of[index]);
}

// One reader thread: its readers read the snapshot with positioned reads at
// their own offset, so that no reader moves another's position.
struct reader_thread {
    snapshot_view snapshot;
    std::uint64_t offset = 0;
    std::uint8_t block[transfer_bytes];

    const batch_plan* plan = nullptr;
    std::size_t ordinal = 0; // the batches b with b % plan->threads == ordinal are its own
    pthread_t thread{};
    bool started = false;

    std::mutex lock;
    std::condition_variable filled;  // a slot was filled, or the thread ended
    std::condition_variable emptied; // a slot was given back, or stop
    std::vector<std::uint8_t> buffers; // ring_slots * transfer_bytes
    slot_record records[ring_slots];
    std::size_t head = 0; // slots filled so far
    std::size_t tail = 0; // slots given back so far
    bool held = false;    // the loop holds the slot at tail
    bool ended = false;   // the thread will fill no more slots
    std::atomic<bool> stopping{false};
    bool abandoned = false; // the loop's view: no more entries from it
};

la_ssize_t read_block(archive*, void* context, const void** data)
{
    auto& self = *static_cast<reader_thread*>(context);
    if (self.offset >= self.snapshot.size) {
        *data = self.block;
        return 0;
    }
    const std::uint64_t left = self.snapshot.size - self.offset;
    const std::size_t want = left < sizeof self.block ? static_cast<std::size_t>(left) : sizeof self.block;
    if (self.snapshot.data != nullptr) {
        *data = self.snapshot.data + self.offset;
        self.offset += want;
        return static_cast<la_ssize_t>(want);
    }
    ssize_t got = 0;
    do {
        got = pread(self.snapshot.fd, self.block, want, static_cast<off_t>(self.offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return ARCHIVE_FATAL;
    self.offset += static_cast<std::uint64_t>(got);
    *data = self.block;
    return got;
}

la_int64_t skip_bytes(archive*, void* context, la_int64_t request)
{
    auto& self = *static_cast<reader_thread*>(context);
    if (request <= 0)
        return 0;
    const std::uint64_t left = self.snapshot.size - std::min(self.offset, self.snapshot.size);
    const std::uint64_t skipped = std::min(static_cast<std::uint64_t>(request), left);
    self.offset += skipped;
    return static_cast<la_int64_t>(skipped);
}

la_int64_t seek_to(archive*, void* context, la_int64_t offset, int whence)
{
    auto& self = *static_cast<reader_thread*>(context);
    la_int64_t base = 0;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<la_int64_t>(self.offset); break;
    case SEEK_END: base = static_cast<la_int64_t>(self.snapshot.size); break;
    default: return ARCHIVE_FATAL;
    }
    if ((offset < 0 && base < -offset) || offset > static_cast<la_int64_t>(self.snapshot.size))
        return ARCHIVE_FATAL;
    const la_int64_t target = base + offset;
    if (target < 0 || static_cast<std::uint64_t>(target) > self.snapshot.size)
        return ARCHIVE_FATAL;
    self.offset = static_cast<std::uint64_t>(target);
    return target;
}

// The same formats and filters as the loop's reader, over the callbacks.
[[nodiscard]] archive* open_reader(reader_thread& self)
{
    self.offset = 0;
    archive* reader = archive_read_new();
    if (reader == nullptr)
        return nullptr;
    if (archive_read_support_filter_none(reader) != ARCHIVE_OK || archive_read_support_format_7zip(reader) != ARCHIVE_OK
        || archive_read_support_format_rar(reader) != ARCHIVE_OK
        || archive_read_support_format_rar5(reader) != ARCHIVE_OK
        || archive_read_set_read_callback(reader, read_block) != ARCHIVE_OK
        || archive_read_set_skip_callback(reader, skip_bytes) != ARCHIVE_OK
        || archive_read_set_seek_callback(reader, seek_to) != ARCHIVE_OK
        || archive_read_set_callback_data(reader, &self) != ARCHIVE_OK || archive_read_open1(reader) != ARCHIVE_OK) {
        archive_read_free(reader);
        return nullptr;
    }
    return reader;
}

// A free slot's bytes, or null when the thread is to stop.
[[nodiscard]] std::uint8_t* free_slot(reader_thread& self)
{
    std::unique_lock guard(self.lock);
    self.emptied.wait(guard, [&] { return self.stopping.load() || self.head - self.tail < ring_slots; });
    if (self.stopping.load())
        return nullptr;
    return self.buffers.data() + (self.head % ring_slots) * transfer_bytes;
}

void publish(reader_thread& self, std::size_t entry, la_ssize_t n)
{
    {
        const std::lock_guard guard(self.lock);
        self.records[self.head % ring_slots] = {entry, n};
        ++self.head;
    }
    self.filled.notify_one();
}

// The end of the thread, after its last slot: gave_up unless every entry of
// its own was given whole.
void end(reader_thread& self, std::size_t entry, bool whole)
{
    {
        std::unique_lock guard(self.lock);
        if (!whole && !self.stopping.load()) {
            // The mark needs a slot of its own, like any record.
            self.emptied.wait(guard, [&] { return self.stopping.load() || self.head - self.tail < ring_slots; });
            if (!self.stopping.load()) {
                self.records[self.head % ring_slots] = {entry, gave_up};
                ++self.head;
            }
        }
        self.ended = true;
    }
    self.filled.notify_one();
}

// One batch, by a reader of its own; false when the reader failed.
[[nodiscard]] bool decode_batch(reader_thread& self, std::size_t batch)
{
    archive* reader = open_reader(self);
    if (reader == nullptr)
        return false;
    bool whole = true;
    for (std::size_t index = 0; index <= self.plan->last[batch] && whole; ++index) {
        if (self.stopping.load())
            break;
        archive_entry* entry = nullptr;
        errno = 0; // libarchive's name conversions end the process on a stale ENOMEM
        if (archive_read_next_header(reader, &entry) != ARCHIVE_OK || entry == nullptr) {
            whole = false;
            break;
        }
        if (index < self.plan->first[batch] || entry_batch(*self.plan, index) != batch
            || archive_entry_filetype(entry) == AE_IFDIR)
            continue; // the next header skips its data
        for (;;) {
            std::uint8_t* bytes = free_slot(self);
            if (bytes == nullptr)
                break;
            errno = 0;
            const la_ssize_t n = archive_read_data(reader, bytes, transfer_bytes);
            publish(self, index, n);
            if (n < 0)
                whole = false;
            if (n <= 0)
                break;
        }
    }
    archive_read_free(reader);
    return whole;
}

void decode_own_entries(reader_thread& self)
{
    std::size_t batch = self.ordinal;
    bool whole = true;
    for (; batch < self.plan->count && whole && !self.stopping.load(); batch += self.plan->threads)
        whole = decode_batch(self, batch);
    end(self, batch, whole);
}

void* thread_main(void* context)
{
    decode_own_entries(*static_cast<reader_thread*>(context));
    return nullptr;
}

std::size_t whole_from_threads = 0; // the loop's own count; see entries_from_threads

} // namespace

class reader_pool {
public:
    batch_plan plan;
    std::vector<std::unique_ptr<reader_thread>> threads;

    [[nodiscard]] reader_thread* owner(std::size_t index) const
    {
        const std::size_t batch = entry_batch(plan, index);
        return batch < plan.count ? threads[batch % plan.threads].get() : nullptr;
    }
};

std::size_t reader_threads_for(std::uint64_t snapshot_size, std::size_t processors, std::size_t forced)
{
    const decode_units& units = independent_units;
    if (!units.independent || units.unit_count < 2)
        return 0;
    if (forced == 0 && snapshot_size < threaded_smallest_snapshot)
        return 0;
    std::size_t count = forced != 0 ? forced : processors;
    count = std::min({count, max_reader_threads, units.unit_count});
    // Each thread's decoder, ring, stack and reader buffers, beside the loop's
    // own reader and what the rest of the run allocates.
    const std::uint64_t decoder = std::min<std::uint64_t>(units.decoder_bytes, max_snapshot_bytes * 16);
    const std::uint64_t each = decoder + std::uint64_t{ring_slots} * transfer_bytes + reader_stack_bytes
        + reader_overhead_bytes;
    const std::uint64_t kept = decoder + reader_overhead_bytes + kept_free_bytes;
    while (count >= 2 && !address_space_free(kept + count * each))
        --count;
    return count >= 2 ? count : 0;
}

reader_threads::reader_threads() = default;

reader_threads::~reader_threads()
{
    stop();
}

std::size_t entries_from_threads()
{
    return whole_from_threads;
}

void reader_threads::start(const snapshot_view& snapshot, std::size_t count)
{
    whole_from_threads = 0;
    pool_ = std::make_unique<reader_pool>();
    const decode_units& units = independent_units;
    pthread_attr_t attributes;
    const bool sized = pthread_attr_init(&attributes) == 0;
    if (sized)
        static_cast<void>(pthread_attr_setstacksize(&attributes, reader_stack_bytes));
    batch_plan& plan = pool_->plan;
    plan.threads = count;
    plan.count = std::min(units.unit_count, count * batches_per_thread);
    bool seen[max_reader_threads * batches_per_thread]{};
    for (std::size_t i = 0; i < units.entry_count; ++i) {
        const std::size_t batch = entry_batch(plan, i);
        if (batch == plan.count)
            continue;
        if (!seen[batch])
            plan.first[batch] = i;
        seen[batch] = true;
        plan.last[batch] = i;
    }
    for (std::size_t t = 0; t < count; ++t) {
        auto self = std::make_unique<reader_thread>();
        self->snapshot = snapshot;
        self->plan = &plan;
        self->ordinal = t;
        pool_->threads.push_back(std::move(self));
    }
    for (auto& self : pool_->threads) {
        try {
            self->buffers.resize(ring_slots * transfer_bytes);
        } catch (...) {
            self->abandoned = true;
            continue;
        }
        self->started = pthread_create(&self->thread, sized ? &attributes : nullptr, thread_main, self.get()) == 0;
        if (!self->started)
            self->abandoned = true;
    }
    if (sized)
        pthread_attr_destroy(&attributes);
}

bool reader_threads::decodes(std::size_t index) const
{
    if (!pool_)
        return false;
    const reader_thread* self = pool_->owner(index);
    return self != nullptr && !self->abandoned;
}

la_ssize_t reader_threads::next(std::size_t index, const std::uint8_t*& data)
{
    reader_thread* self = pool_ ? pool_->owner(index) : nullptr;
    if (self == nullptr || self->abandoned)
        return -1;
    std::unique_lock guard(self->lock);
    if (self->held) {
        ++self->tail;
        self->held = false;
        self->emptied.notify_one();
    }
    self->filled.wait(guard, [&] { return self->head != self->tail || self->ended; });
    if (self->head != self->tail) {
        const slot_record record = self->records[self->tail % ring_slots];
        if (record.entry == index && record.n >= 0) {
            if (record.n == 0) {
                ++self->tail;
                self->emptied.notify_one();
                ++whole_from_threads;
                return 0;
            }
            self->held = true;
            data = self->buffers.data() + (self->tail % ring_slots) * transfer_bytes;
            return record.n;
        }
    }
    // Given up, or a chunk of another entry than the loop's: nothing more is
    // taken from this thread.
    self->abandoned = true;
    self->stopping.store(true);
    guard.unlock();
    self->emptied.notify_one();
    return -1;
}

void reader_threads::done(std::size_t index)
{
    reader_thread* self = pool_ ? pool_->owner(index) : nullptr;
    if (self == nullptr)
        return;
    {
        const std::lock_guard guard(self->lock);
        if (!self->held)
            return;
        ++self->tail;
        self->held = false;
    }
    self->emptied.notify_one();
}

void reader_threads::stop()
{
    if (!pool_)
        return;
    for (auto& self : pool_->threads) {
        {
            const std::lock_guard guard(self->lock);
            self->stopping.store(true);
        }
        self->emptied.notify_all();
    }
    for (auto& self : pool_->threads) {
        if (self->started)
            pthread_join(self->thread, nullptr);
    }
    pool_.reset();
}

} // namespace extraction
