// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "paths/path_policy.h"

#include <cstring>

using enum fault_rule;

fault safe_path(const char* path, bool is_directory, char* out)
{
    if (path == nullptr)
        return refuse(path_null);

    // The reader's string may be unterminated garbage after a fault; the end
    // is looked for among the first path_buffer_bytes bytes and no further.
    std::size_t length = 0;
    while (length < path_buffer_bytes && path[length] != '\0')
        ++length;
    if (length == 0 || length > max_path_bytes)
        return refuse(path_length);

    // An absolute path would leave the staging directory.
    if (path[0] == '/')
        return refuse(path_absolute);
    // A backslash is a separator to some readers and file systems, a colon a
    // drive or stream marker; either could split a name differently later.
    if (std::memchr(path, '\\', length) != nullptr || std::memchr(path, ':', length) != nullptr)
        return refuse(path_separator);

    std::memcpy(out, path, length + 1);
    if (is_directory && out[length - 1] == '/') {
        out[length - 1] = '\0';
        --length;
    }
    // length >= 1 here: a lone "/" was refused as absolute.
    if (out[length - 1] == '/')
        return refuse(path_trailing_slash);

    // Components: no empty one (adjacent separators), none over
    // max_component_bytes, at most max_components, and no "." or "..", which
    // would name the directory itself or climb out of it.
    std::size_t components = 0;
    std::size_t start = 0;
    while (start <= length) {
        const char* component = out + start;
        const char* slash = static_cast<const char*>(std::memchr(component, '/', length - start));
        const std::size_t size = slash == nullptr ? length - start : static_cast<std::size_t>(slash - component);
        ++components;
        if (size == 0)
            return refuse(path_empty_component);
        if (size > max_component_bytes)
            return refuse(path_long_component);
        if (components > max_components)
            return refuse(path_components);
        if (component[0] == '.' && (size == 1 || (size == 2 && component[1] == '.')))
            return refuse(path_dot);
        start += size + 1;
    }
    return passed;
}
