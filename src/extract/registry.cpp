#include "extract/registry.h"

#include "common/platform.h"

#include <cstdlib>
#include <cstring>

std::size_t key_count = 0;
char* keys[max_keys] = {};
std::uint64_t metadata = 0;
unsigned char directories[max_keys] = {};

static_assert(max_key_bytes < max_key_budget);

namespace {

// The registry's rules are answered through two hash sets instead of a scan
// over every recorded key, so a run of max_keys entries stays far inside the
// CPU limit:
//   - exact: every recorded key, with its slot (and so its kind);
//   - needed: every proper prefix of a recorded key that ends just before a
//     '/', that is, every path a recorded key needs to be a directory.
// An entry names bytes inside a recorded key buffer, keys[slot][0, length), so
// no prefix is copied. Keys are never removed, so entries never go stale.
struct index_entry {
    std::uint64_t hash;  // kept so that growth never rehashes key bytes
    std::uint32_t slot;  // slot + 1; 0 marks an empty entry
    std::uint32_t length;
};

struct index_table {
    index_entry* entries = nullptr;
    std::size_t capacity = 0; // 0 or a power of two
    std::size_t used = 0;
};

index_table exact;
index_table needed;

constexpr std::size_t initial_capacity = 64;
// A table is at most half full, so probe runs stay short.
constexpr std::size_t max_load_divisor = 2;

static_assert(max_keys < std::uint32_t{0xFFFF'FFFF});
static_assert(max_key_bytes < std::uint32_t{0xFFFF'FFFF});

constexpr std::uint64_t fnv_offset = 0xcbf2'9ce4'8422'2325;
constexpr std::uint64_t fnv_prime = 0x0000'0100'0000'01b3;

// FNV-1a, so that the hash of every prefix falls out of one pass over a key.
constexpr std::uint64_t hash_step(std::uint64_t hash, char byte)
{
    return (hash ^ static_cast<unsigned char>(byte)) * fnv_prime;
}

// Spreads the FNV state over the bits that pick the table position.
constexpr std::uint64_t mix(std::uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51'afd7'ed55'8ccd;
    h ^= h >> 33;
    h *= 0xc4ce'b9fe'1a85'ec53;
    h ^= h >> 33;
    return h;
}

// The slot + 1 of the entry for bytes[0, length) with the given mixed hash,
// or 0 when the table has none.
std::uint32_t find(const index_table& table, const char* bytes, std::size_t length, std::uint64_t hash)
{
    if (table.capacity == 0)
        return 0;
    const std::size_t mask = table.capacity - 1;
    for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
        const index_entry& e = table.entries[at];
        if (e.slot == 0)
            return 0;
        if (e.hash == hash && e.length == length && std::memcmp(keys[e.slot - 1], bytes, length) == 0)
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

} // namespace

bool remember(const char* path, bool is_directory)
{
    char key[max_key_bytes + 1];
    std::size_t length = 0;
    if (!fold_path_key(path, key, length))
        return false;

    if (key_count >= max_keys)
        return false;
    // The budget holds the new key too; compared so that nothing wraps.
    if (metadata > max_key_budget - 1 - length)
        return false;

    // One pass gives the hash of every prefix that ends before a '/' and the
    // hash of the whole key.
    std::uint64_t state = fnv_offset;
    std::size_t slashes = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (key[i] == '/') {
            ++slashes;
            // A recorded file at this prefix: the new path would lie below a
            // file, which the staging tree cannot hold.
            const std::uint32_t slot = find(exact, key, i, mix(state));
            if (slot != 0 && directories[slot - 1] == 0)
                return false;
        }
        state = hash_step(state, key[i]);
    }
    const std::uint64_t whole = mix(state);

    // The same folded key twice, whatever the kinds: two entries would land
    // on one name where the file system ignores case or composition.
    if (find(exact, key, length, whole) != 0)
        return false;
    // A file where a recorded path needs a directory.
    if (!is_directory && find(needed, key, length, whole) != 0)
        return false;

    // Everything that can fail is done before the registry changes.
    if (!reserve(exact, 1) || !reserve(needed, slashes))
        return false;
    char* stored = static_cast<char*>(std::malloc(length + 1));
    if (stored == nullptr)
        return false;
    std::memcpy(stored, key, length + 1);

    const std::size_t slot = key_count;
    keys[slot] = stored;
    directories[slot] = is_directory ? 1 : 0;
    const auto slot_plus_one = static_cast<std::uint32_t>(slot + 1);

    place(exact.entries, exact.capacity, {whole, slot_plus_one, static_cast<std::uint32_t>(length)});
    ++exact.used;

    state = fnv_offset;
    for (std::size_t i = 0; i < length; ++i) {
        if (key[i] == '/') {
            const std::uint64_t h = mix(state);
            if (find(needed, stored, i, h) == 0) {
                place(needed.entries, needed.capacity, {h, slot_plus_one, static_cast<std::uint32_t>(i)});
                ++needed.used;
            }
        }
        state = hash_step(state, key[i]);
    }

    ++key_count;
    metadata += length + 1;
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
    release(needed);
}
