// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Linux platform services: sync_file_range for early write-back, fallocate
// for the space of large files, syncfs for the durability point, /proc for
// the virtual size.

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
