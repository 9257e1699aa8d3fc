// Linux platform services: /proc for the virtual size, ICU for path folding.

#include "common/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

bool current_virtual_size(std::uint64_t& size)
{
    // The first field of /proc/self/statm is the whole address space in pages.
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[128];
    ssize_t got;
    do {
        got = read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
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

bool fold_path_key(const char* path, char* out, std::size_t& length)
{
    const std::size_t n = std::strlen(path);
    if (n > max_key_bytes)
        return false;
    std::memcpy(out, path, n + 1);
    length = n;
    return true;
}
