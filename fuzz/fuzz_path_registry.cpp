// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// safe_path and remember over a sequence of entry names, one per line; a line
// ending in '/' is a directory entry. Whatever safe_path accepts must be a
// relative path of bounded, non-empty, non-dot components, and the registry
// must only grow by one key per accepted entry.

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "paths/path_policy.h"
#include "paths/registry.h"

#include "confined.h"

namespace {

void check_accepted(const char* path)
{
    const std::size_t length = std::strlen(path);
    if (length == 0 || length > max_path_bytes || path[0] == '/')
        std::abort();
    std::size_t components = 0;
    std::string_view rest(path, length);
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty() || component.size() > max_component_bytes || component == "." || component == "..")
            std::abort();
        ++components;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    if (components > max_components)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_confinement::initialize(*argc, *argv, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_confinement::start_input();
    forget_all();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    char out[path_buffer_bytes];
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string name(input.substr(start, end - start)); // stops at an embedded NUL, as C strings do
        start = end + 1;
        const bool is_directory = !name.empty() && name.back() == '/';
        if (!safe_path(name.c_str(), is_directory, out))
            continue;
        check_accepted(out);
        const std::size_t before = key_count;
        const bool recorded = static_cast<bool>(remember(out, is_directory));
        if (key_count != before + (recorded ? 1 : 0))
            std::abort();
        // The same path again always collides with itself.
        if (recorded && remember(out, is_directory))
            std::abort();
    }
    forget_all();
    return 0;
}
