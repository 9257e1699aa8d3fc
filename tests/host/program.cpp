// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "host/program.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string> names_in(const std::string& directory)
{
    DIR* stream = opendir(directory.c_str());
    if (stream == nullptr)
        throw std::runtime_error("cannot list " + directory);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}
