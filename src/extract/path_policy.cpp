#include "extract/path_policy.h"

#include <cstring>

bool safe_path(const char*, bool, char*) { return false; }

bool safe_raw_name(const std::uint8_t* bytes, std::uint64_t length)
{
    // Only what must never reach the reader's own name handling is refused
    // here; every path is vetted in full when the entry is read.
    if (length == 0 || length > max_raw_name_bytes)
        return false;
    const auto n = static_cast<std::size_t>(length);
    return std::memchr(bytes, '\0', n) == nullptr && std::memchr(bytes, '\\', n) == nullptr;
}
