// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "support/tree_record.h"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Throws if root cannot be opened; root itself gets no entry. The sorted map lets two records be
// compared directly, whatever order the directories were listed in.
std::map<std::string, std::string> record_tree(const std::string& root, const std::string& skip)
{
    std::map<std::string, std::string> nodes;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (!skip.empty() && relative == skip) {
            // Must come before the loop's increment, which would otherwise descend into the
            // skipped directory.
            it.disable_recursion_pending();
            continue;
        }
        struct stat status{};
        // Any lstat failure, such as a node removed since it was listed, still leaves an entry.
        if (lstat(it->path().c_str(), &status) != 0) {
            nodes.emplace(relative, "vanished");
            continue;
        }
        char line[96];
        // The octal mode includes the type: a 0644 regular file owned by 1000 gives "100644 uid
        // 1000".
        std::snprintf(line, sizeof line, "%06o uid %u", static_cast<unsigned>(status.st_mode),
                      static_cast<unsigned>(status.st_uid));
        std::string node = line;
        if (S_ISREG(status.st_mode)) {
            node += " size " + std::to_string(status.st_size);
        } else if (S_ISLNK(status.st_mode)) {
            char target[4097];
            const ssize_t n = readlink(it->path().c_str(), target, sizeof target - 1);
            // readlink adds no terminator, so n sets the length; on failure the target is empty.
            node += " -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        nodes.emplace(relative, std::move(node));
    }
    return nodes;
}
