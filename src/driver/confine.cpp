// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "driver/confine.h"

#include <clocale>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>

#include "common/platform.h"

namespace {

constexpr std::uint64_t max_written_file = 272'629'760;       // 260 MiB
constexpr std::uint64_t core_size = 0;

} // namespace

int limit_resource(int resource, std::uint64_t target)
{
    rlimit current{};
    if (getrlimit(static_cast<__rlimit_resource_t>(resource), &current) != 0)
        return -1;
    rlim_t value = target;
    if (current.rlim_max != RLIM_INFINITY && current.rlim_max < value)
        value = current.rlim_max;
    const rlimit wanted{value, value};
    return setrlimit(static_cast<__rlimit_resource_t>(resource), &wanted);
}

void use_utf8_ctype()
{
    // libarchive converts 7-Zip's UTF-16 names into the current locale's
    // charset; without a UTF-8 locale it refuses every non-ASCII name. Many
    // Linux hosts lack en_US.UTF-8 but have C.UTF-8. Neither is required.
    if (setlocale(LC_CTYPE, "en_US.UTF-8") == nullptr)
        setlocale(LC_CTYPE, "C.UTF-8");
}

bool confine_process()
{
    umask(077);
    use_utf8_ctype();

    std::uint64_t virtual_size = 0;
    if (!current_virtual_size(virtual_size))
        return false;
    if (virtual_size > std::numeric_limits<std::uint64_t>::max() - address_space_headroom)
        return false;

    return limit_resource(RLIMIT_AS, virtual_size + address_space_headroom) == 0
        && limit_resource(RLIMIT_CPU, cpu_seconds) == 0
        && limit_resource(RLIMIT_FSIZE, max_written_file) == 0
        && limit_resource(RLIMIT_NOFILE, max_descriptors) == 0
        && limit_resource(RLIMIT_CORE, core_size) == 0;
}
