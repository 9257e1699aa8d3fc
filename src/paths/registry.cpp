// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "paths/registry.h"

#include "paths/keyed_hash.h"
#include "paths/path_key.h"

#include <cstdlib>
#include <cstring>

#include "common/platform.h"

std::size_t key_count = 0;
char* keys[max_keys] = {};
std::uint64_t metadata = 0;
unsigned char directories[max_keys] = {};

static_assert(max_key_bytes < max_key_budget);

namespace {

using enum fault_rule;

// A conflict with the key recorded in slot.
[[nodiscard]] fault conflict(fault_rule rule, std::size_t slot)
{
    fault f = refuse(rule);
    f.earlier = slot;
    return f;
}

// The registry's rules are answered through an index instead of a scan over
// every recorded key, so a run of max_keys entries stays far inside the CPU
// limit:
//   - exact: a hash set of every recorded key with its slot (and so its
//     kind), for the same key twice and for a recorded file at a prefix of
//     the new key;
//   - order: the slots sorted by their key bytes. Every key that begins with
//     "F/" sorts at or just after "F/" itself, so one binary search tells
//     whether a new file F would stand where a recorded key needs a
//     directory.
// An exact entry names bytes inside a recorded key buffer,
// keys[slot][0, length), so nothing is copied. Keys are never removed, so
// entries never go stale.
// Eight bytes an entry keep the whole table (at most 32,768 entries for
// max_keys keys) small enough to stay in cache; the length is lengths[slot].
struct index_entry {
    std::uint32_t hash;  // low bits of the keyed hash; kept so that growth never rehashes key bytes
    std::uint32_t slot;  // slot + 1; 0 marks an empty entry
};

struct index_table {
    index_entry* entries = nullptr;
    std::size_t capacity = 0; // 0 or a power of two
    std::size_t used = 0;
};

index_table exact;

// Slots in the bytewise order of their keys; the first key_count are valid.
// Two bytes a slot keep the insertion shift short.
static_assert(max_keys <= 0xFFFF);
std::uint16_t order[max_keys];
std::uint32_t lengths[max_keys];

constexpr std::size_t initial_capacity = 64;
// A table is at most half full, so probe runs stay short.
constexpr std::size_t max_load_divisor = 2;

static_assert(max_keys < std::uint32_t{0xFFFF'FFFF});
static_assert(max_key_bytes < std::uint32_t{0xFFFF'FFFF});

// The secret of this run's hash, drawn once from the system's random source
// (before the process is confined), so that no archive can choose names
// whose hashes meet and make every lookup walk one long probe run.
sip_key secret;
bool seeded = false;

[[nodiscard]] std::uint32_t table_hash(std::uint64_t keyed)
{
    return static_cast<std::uint32_t>(keyed);
}

// The slot + 1 of the entry for bytes[0, length) with the given mixed hash,
// or 0 when the table has none.
std::uint32_t find(const index_table& table, const char* bytes, std::size_t length, std::uint32_t hash)
{
    if (table.capacity == 0)
        return 0;
    const std::size_t mask = table.capacity - 1;
    for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
        const index_entry& e = table.entries[at];
        if (e.slot == 0)
            return 0;
        if (e.hash == hash && lengths[e.slot - 1] == length && std::memcmp(keys[e.slot - 1], bytes, length) == 0)
            return e.slot;
    }
}

// Places an entry known to be absent; the table has room.
void place(index_entry* entries, std::size_t capacity, const index_entry& entry)
{
    const std::size_t mask = capacity - 1;
    std::size_t at = static_cast<std::size_t>(entry.hash) & mask;
    while (entries[at].slot != 0)
        at = (at + 1) & mask;
    entries[at] = entry;
}

// Makes room for `more` further entries. On failure the table is unchanged.
[[nodiscard]] bool reserve(index_table& table, std::size_t more)
{
    // used + more is small: at most every byte of every key within the budget.
    const std::size_t wanted = table.used + more;
    std::size_t capacity = table.capacity == 0 ? initial_capacity : table.capacity;
    while (capacity / max_load_divisor < wanted)
        capacity *= 2;
    if (capacity == table.capacity)
        return true;

    auto* entries = static_cast<index_entry*>(std::calloc(capacity, sizeof(index_entry)));
    if (entries == nullptr)
        return false;
    for (std::size_t i = 0; i < table.capacity; ++i) {
        const index_entry& e = table.entries[i];
        if (e.slot != 0)
            place(entries, capacity, e);
    }
    std::free(table.entries);
    table.entries = entries;
    table.capacity = capacity;
    return true;
}

void release(index_table& table)
{
    std::free(table.entries);
    table = index_table{};
}

// Bytewise order of keys[slot] against bytes[0, length): negative, zero or
// positive as the key sorts before, equal to or after them.
int compare_key(std::uint16_t slot, const char* bytes, std::size_t length)
{
    const std::size_t key_length = lengths[slot];
    const int head = std::memcmp(keys[slot], bytes, key_length < length ? key_length : length);
    if (head != 0)
        return head;
    return key_length < length ? -1 : (key_length > length ? 1 : 0);
}

// The first position in order whose key does not sort before bytes.
std::size_t lower_bound(const char* bytes, std::size_t length)
{
    std::size_t low = 0;
    std::size_t high = key_count;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (compare_key(order[mid], bytes, length) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

} // namespace

fault remember(const char* path, bool is_directory)
{
    // One byte beyond the longest key, for the "F/" probe of a file.
    char key[max_key_bytes + 2];
    std::size_t length = 0;
    if (!fold_path_key(path, key, length))
        return refuse(registry_fold);

    if (key_count >= max_keys)
        return refuse(registry_capacity);
    // The budget holds the new key too; compared so that nothing wraps.
    if (metadata > max_key_budget - 1 - length)
        return refuse(registry_budget);

    if (!seeded && !seed_registry())
        return refuse(registry_seed);

    // A recorded file at a prefix that ends before a '/': the new path would
    // lie below a file, which the staging tree cannot hold. Each prefix's
    // hash is taken on the way, so all of them together cost one pass.
    registry_hasher hasher(secret);
    for (std::size_t i = 0; i < length; ++i) {
        if (key[i] == '/') {
            const std::uint32_t slot = find(exact, key, i, table_hash(hasher.value()));
            if (slot != 0 && directories[slot - 1] == 0)
                return conflict(registry_below_file, slot - 1);
        }
        hasher.add(static_cast<std::uint8_t>(key[i]));
    }
    const std::uint32_t whole = table_hash(hasher.value());

    // The same folded key twice, whatever the kinds: two entries would land
    // on one name where the file system ignores case or composition.
    if (const std::uint32_t slot = find(exact, key, length, whole); slot != 0)
        return conflict(registry_same_key, slot - 1);

    // A file where a recorded path needs a directory: some key begins with
    // the new key and a '/'.
    if (!is_directory) {
        key[length] = '/';
        const std::size_t at = lower_bound(key, length + 1);
        const bool needed = at < key_count && lengths[order[at]] > length
            && std::memcmp(keys[order[at]], key, length + 1) == 0;
        key[length] = '\0';
        if (needed)
            return conflict(registry_file_needed_as_directory, order[at]);
    }

    // Everything that can fail is done before the registry changes.
    if (!reserve(exact, 1))
        return refuse(registry_memory);
    char* stored = static_cast<char*>(std::malloc(length + 1));
    if (stored == nullptr)
        return refuse(registry_memory);
    std::memcpy(stored, key, length + 1);

    const std::size_t slot = key_count;
    keys[slot] = stored;
    lengths[slot] = static_cast<std::uint32_t>(length);
    directories[slot] = is_directory ? 1 : 0;
    place(exact.entries, exact.capacity, {whole, static_cast<std::uint32_t>(slot + 1)});
    ++exact.used;

    const std::size_t at = lower_bound(stored, length);
    std::memmove(order + at + 1, order + at, (key_count - at) * sizeof order[0]);
    order[at] = static_cast<std::uint16_t>(slot);

    ++key_count;
    metadata += length + 1;
    return passed;
}

bool seed_registry()
{
    if (seeded)
        return true;
    std::uint8_t bytes[16];
    if (!random_bytes(bytes, sizeof bytes))
        return false;
    for (int i = 0; i < 8; ++i) {
        secret.k0 |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        secret.k1 |= static_cast<std::uint64_t>(bytes[8 + i]) << (8 * i);
    }
    seeded = true;
    return true;
}

void forget_all()
{
    for (std::size_t i = 0; i < key_count; ++i) {
        std::free(keys[i]);
        keys[i] = nullptr;
        directories[i] = 0;
    }
    key_count = 0;
    metadata = 0;
    release(exact);
}
