// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Linux platform services: sync_file_range for early write-back, fallocate
// for the space of large files, syncfs for
// the durability point, /proc for the virtual size, ICU for path folding.

#include "common/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "common/posix.h"

std::size_t usable_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

bool address_space_free(std::uint64_t length)
{
    if (length == 0)
        return true;
    if (length > std::numeric_limits<std::size_t>::max())
        return false;
    void* const reserved = mmap(nullptr, static_cast<std::size_t>(length), PROT_NONE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED)
        return false;
    munmap(reserved, static_cast<std::size_t>(length));
    return true;
}

bool current_virtual_size(std::uint64_t& size)
{
    // The first field of /proc/self/statm is the whole address space in pages.
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[128];
    const ssize_t got = retry_interrupted([&] { return read(fd, text, sizeof text - 1); });
    close(fd);
    if (got <= 0)
        return false;

    std::uint64_t pages = 0;
    ssize_t i = 0;
    for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (pages > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return false;
        pages = pages * 10 + digit;
    }
    if (i == 0 || i == got || text[i] != ' ')
        return false;

    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return false;
    const auto page_bytes = static_cast<std::uint64_t>(page);
    if (pages > std::numeric_limits<std::uint64_t>::max() / page_bytes)
        return false;
    size = pages * page_bytes;
    return true;
}

namespace {

// The input is at most max_key_bytes of UTF-8, so at most as many UTF-16
// units. Canonical decomposition expands text by at most four times and full
// case folding maps a code point to at most three, so these buffers hold
// every intermediate form; should ICU ever need more it reports an overflow
// and the key is refused.
constexpr std::size_t max_input_units = max_key_bytes;
constexpr std::size_t decomposition_factor = 4;
constexpr std::size_t folding_factor = 3;
constexpr std::size_t max_decomposed_units = max_input_units * decomposition_factor;
constexpr std::size_t max_folded_units = max_decomposed_units * folding_factor;
// The key's UTF-16 form is never longer than its UTF-8 form, so a final form
// of more than max_key_bytes units is over the byte limit as well.
constexpr std::size_t max_key_units = max_key_bytes;

static_assert(max_folded_units <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));

// ICU counts in int32_t; every buffer here is far below its maximum.
template <std::size_t N>
constexpr std::int32_t capacity_of(const UChar (&)[N])
{
    static_assert(N <= max_folded_units);
    return static_cast<std::int32_t>(N);
}

// Every character whose decomposition is <wide> or <narrow> is the ideographic
// space or lies in the Halfwidth and Fullwidth Forms block (a test holds this
// against the whole of the character database), so the property is looked up
// only there.
constexpr bool may_have_width_form(UChar32 c)
{
    return c == 0x3000 || (c >= 0xFF00 && c <= 0xFFEF);
}

// Normalises in with normalizer (NFD or NFC) into out, unless the quick
// check finds it normalised already; result and result_length name whichever
// buffer holds the normalised form.
bool normalise(const UNormalizer2* normalizer, const UChar* in, std::int32_t in_length, UChar* out,
               std::int32_t capacity, const UChar*& result, std::int32_t& result_length)
{
    UErrorCode status = U_ZERO_ERROR;
    if (unorm2_spanQuickCheckYes(normalizer, in, in_length, &status) == in_length && U_SUCCESS(status)) {
        result = in;
        result_length = in_length;
        return true;
    }
    status = U_ZERO_ERROR;
    result_length = unorm2_normalize(normalizer, in, in_length, out, capacity, &status);
    result = out;
    return U_SUCCESS(status);
}

// Replaces every character whose decomposition is <wide> or <narrow> by that
// decomposition: full-width Latin becomes ASCII, half-width katakana and their
// sound marks the standard forms. Every such mapping is one code point.
bool fold_width(const UChar* in, std::int32_t in_length, UChar* out, std::int32_t capacity, std::int32_t& out_length)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* compatibility = unorm2_getNFKDInstance(&status);
    if (U_FAILURE(status))
        return false;

    std::int32_t i = 0;
    std::int32_t o = 0;
    while (i < in_length) {
        UChar32 c;
        U16_NEXT(in, i, in_length, c);
        if (c < 0x80) {
            // ASCII has no width forms; most path bytes take this path.
            if (o == capacity)
                return false;
            out[o++] = static_cast<UChar>(c);
            continue;
        }
        if (may_have_width_form(c)
            && (u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE) == U_DT_WIDE
                || u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE) == U_DT_NARROW)) {
            UChar mapping[U16_MAX_LENGTH * 4];
            const std::int32_t n = unorm2_getRawDecomposition(compatibility, c, mapping, capacity_of(mapping), &status);
            if (U_FAILURE(status) || n <= 0 || n > capacity - o)
                return false;
            std::copy_n(mapping, n, out + o);
            o += n;
        } else {
            const std::int32_t n = U16_LENGTH(c);
            if (n > capacity - o)
                return false;
            U16_APPEND_UNSAFE(out, o, c);
        }
    }
    out_length = o;
    return true;
}

} // namespace

bool fold_path_key(const char* path, char* out, std::size_t& length)
{
    // Bounded search for the end: nothing past max_key_bytes + 1 is read.
    std::size_t n = 0;
    while (n <= max_key_bytes && path[n] != '\0')
        ++n;
    if (n > max_key_bytes)
        return false;

    // The working forms take about 330 KB. They are static rather than on the
    // stack so that a call made late, close to the address-space limit, cannot
    // fault on stack growth; the helper has one thread.
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status))
        return false;

    // Pure ASCII, as most paths are: both normal forms leave it unchanged,
    // full case folding maps only A to Z (to a to z) and no ASCII character
    // has a width form, so the passes below would yield exactly this key.
    // Taken after the instances above, so that a missing normaliser fails
    // every path alike.
    if (std::all_of(path, path + n, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = path[i] >= 'A' && path[i] <= 'Z' ? static_cast<char>(path[i] - 'A' + 'a') : path[i];
        out[n] = '\0';
        length = n;
        return true;
    }

    // Strict conversion: without a substitution character ICU refuses
    // overlong forms, encoded surrogates, truncated sequences and bytes that
    // can never start a sequence (the tests pin each).
    static UChar input[max_input_units];
    std::int32_t input_length = 0;
    u_strFromUTF8(input, capacity_of(input), &input_length, path, static_cast<std::int32_t>(n), &status);
    if (U_FAILURE(status))
        return false;

    // Most non-ASCII names are NFC, already folded and free of width forms
    // (lower-case accented letters, most scripts without case): the passes
    // below give such a name back unchanged, so its key is its own bytes.
    // No character that is its own case folding decomposes into anything
    // folding would change (the exhaustive test holds this against the
    // whole character database), so this skips two normalisations.
    static UChar folded[max_folded_units];
    {
        UErrorCode quick = U_ZERO_ERROR;
        if (unorm2_spanQuickCheckYes(nfc, input, input_length, &quick) == input_length && U_SUCCESS(quick)
            && std::none_of(input, input + input_length, [](UChar u) { return may_have_width_form(u); })) {
            const std::int32_t same_length = u_strFoldCase(folded, capacity_of(folded), input, input_length,
                                                           U_FOLD_CASE_DEFAULT, &quick);
            if (U_SUCCESS(quick) && same_length == input_length && std::equal(input, input + input_length, folded)) {
                std::memcpy(out, path, n);
                out[n] = '\0';
                length = n;
                return true;
            }
        }
    }

    // Unicode's canonical caseless match: NFD, full case folding, NFD again.
    // Folding a decomposed string folds every mark apart from its base; the
    // second NFD puts back in canonical order what folding moved (the iota
    // subscript U+0345, of combining class 240, folds to U+03B9, a starter).
    // Composing first instead would fold some names differently from their
    // canonical equivalents (U+1F80 U+0302 against U+1F00 U+0302 U+03B9).
    static UChar decomposed_buffer[max_decomposed_units];
    const UChar* decomposed = nullptr;
    std::int32_t decomposed_length = 0;
    if (!normalise(nfd, input, input_length, decomposed_buffer, capacity_of(decomposed_buffer), decomposed,
                   decomposed_length))
        return false;

    // Full, locale-independent case folding; it may expand (U+00DF to "ss").
    const std::int32_t folded_length =
        u_strFoldCase(folded, capacity_of(folded), decomposed, decomposed_length, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status))
        return false;

    static UChar caseless_buffer[max_folded_units];
    const UChar* caseless = nullptr;
    std::int32_t caseless_length = 0;
    if (!normalise(nfd, folded, folded_length, caseless_buffer, capacity_of(caseless_buffer), caseless,
                   caseless_length))
        return false;

    // Width forms are rare: a key without a candidate skips the pass. No
    // surrogate unit lies in the candidate ranges, so units can be scanned.
    // The caseless form is already folded: a width form's own folding (a
    // full-width capital to a full-width small letter) happened above, and
    // every width mapping of a folded character is a folded character.
    static UChar narrowed_buffer[max_folded_units];
    const UChar* narrowed = caseless;
    std::int32_t narrowed_length = caseless_length;
    if (std::any_of(caseless, caseless + caseless_length, [](UChar u) { return may_have_width_form(u); })) {
        if (!fold_width(caseless, caseless_length, narrowed_buffer, capacity_of(narrowed_buffer), narrowed_length))
            return false;
        narrowed = narrowed_buffer;
    }

    // The final composition (NFC): one spelling of the key, and shorter
    // keys. Composition is a function of the canonical form, so names equal
    // under canonical caseless match still meet; it also puts a mark that
    // width folding produced (a half-width sound mark) in order and composes
    // it. The final form must fit max_key_units: a longer one is over the
    // byte limit as well, whichever buffer holds it.
    static UChar key_buffer[max_key_units];
    const UChar* key = nullptr;
    std::int32_t key_length = 0;
    if (!normalise(nfc, narrowed, narrowed_length, key_buffer, capacity_of(key_buffer), key, key_length)
        || static_cast<std::size_t>(key_length) > max_key_units)
        return false;

    std::int32_t bytes = 0;
    u_strToUTF8(out, static_cast<std::int32_t>(max_key_bytes + 1), &bytes, key, key_length, &status);
    if (U_FAILURE(status) || bytes < 0 || static_cast<std::size_t>(bytes) > max_key_bytes)
        return false;
    out[bytes] = '\0';
    length = static_cast<std::size_t>(bytes);
    return true;
}

bool random_bytes(void* buffer, std::size_t n)
{
    // getrandom returns up to 256 bytes whole once the pool is initialised;
    // an interrupted call is repeated.
    if (n > 256)
        return false;
    const ssize_t got = retry_interrupted([&] { return getrandom(buffer, n, 0); });
    return got == static_cast<ssize_t>(n);
}

bool start_write_back(int fd, std::uint64_t offset, std::uint64_t length)
{
    // SYNC_FILE_RANGE_WRITE alone queues the dirty pages of the range and does
    // not wait for them, nor flush the device cache or the metadata.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<off64_t>::max());
    if (offset > largest || length > largest - offset)
        return false;
    return sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE) == 0;
}

bool reserve_file_space(int fd, std::uint64_t length)
{
    // FALLOC_FL_KEEP_SIZE: the blocks are allocated as unwritten extents past
    // the end of the file, which the writes then extend over.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (length == 0 || length > largest)
        return false;
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0;
}

bool file_system_sync_reports_errors()
{
    // syncfs returned 0 whatever write-back had failed until 5.8, which made
    // it report the errors recorded on the file system since the last call.
    constexpr unsigned long first_major = 5;
    constexpr unsigned long first_minor = 8;
    utsname names{};
    if (uname(&names) != 0)
        return false;
    const char* cursor = names.release;
    unsigned long numbers[2] = {0, 0};
    for (unsigned long& number : numbers) {
        if (*cursor < '0' || *cursor > '9')
            return false;
        for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
            if (number > 100'000)
                return false;
            number = number * 10 + static_cast<unsigned long>(*cursor - '0');
        }
        if (*cursor == '.')
            ++cursor;
    }
    return numbers[0] > first_major || (numbers[0] == first_major && numbers[1] >= first_minor);
}

bool sync_file_system(int fd)
{
    return syncfs(fd) == 0;
}

// cachestat has the same number on every architecture's unified table; the
// C library headers of older systems do not name it yet.
#ifdef SYS_cachestat
static_assert(SYS_cachestat == 451);
#endif
constexpr long cachestat_call = 451;

bool unwritten_bytes(int fd, std::uint64_t& bytes)
{
    struct range {
        std::uint64_t offset;
        std::uint64_t length; // 0: to the end of the file
    };
    struct pages {
        std::uint64_t cached;
        std::uint64_t dirty;
        std::uint64_t writeback;
        std::uint64_t evicted;
        std::uint64_t recently_evicted;
    };
    const range whole{0, 0};
    pages counted{};
    if (syscall(cachestat_call, fd, &whole, &counted, 0) != 0)
        return false;
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    bytes = (counted.dirty + counted.writeback) * page;
    return true;
}

bool system_unwritten_bytes(std::uint64_t& bytes)
{
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[8192];
    std::size_t filled = 0;
    while (filled < sizeof text - 1) {
        const ssize_t got = read(fd, text + filled, sizeof text - 1 - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    close(fd);
    text[filled] = '\0';
    // Lines such as "Dirty:            1234 kB".
    std::uint64_t total = 0;
    int found = 0;
    for (const char* name : {"\nDirty:", "\nWriteback:"}) {
        const char* at = std::strstr(text, name);
        if (at == nullptr)
            return false;
        at += std::strlen(name);
        while (*at == ' ')
            ++at;
        std::uint64_t kib = 0;
        if (*at < '0' || *at > '9')
            return false;
        for (; *at >= '0' && *at <= '9'; ++at) {
            if (kib > (std::uint64_t{1} << 40))
                return false;
            kib = kib * 10 + static_cast<std::uint64_t>(*at - '0');
        }
        total += kib * 1024;
        ++found;
    }
    bytes = total;
    return found == 2;
}

bool free_descriptors(std::size_t& count)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // Only the slots below the limit can be handed out; a limit this high is
    // never the helper's own and leaves room for anything it needs.
    constexpr rlim_t probed = 4096;
    const rlim_t slots = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > probed ? probed : limit.rlim_cur;
    std::size_t open_count = 0;
    for (rlim_t fd = 0; fd < slots; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1 || errno != EBADF)
            ++open_count;
    }
    count = static_cast<std::size_t>(slots) - open_count;
    return true;
}
