// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "support/files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

// Gives tests a private directory and whole-file helpers to use in it. A scratch_dir owns its
// directory from constructor to destructor, so a staging directory built below one by make_staging
// lives no longer than it. Reading and writing throw on failure instead of returning a partial
// answer, and tree_of reads through them to flatten a tree into strings that compare with ==.
scratch_dir::scratch_dir()
{
    // mkdtemp replaces the six X's in place, so it needs a writable string, and path_ can be taken
    // only afterwards.
    std::string pattern = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    // The error_code overloads keep cleanup from throwing out of a destructor.
    std::error_code ignored;
    // Tests make read-only or foreign-owned entries; give them back first.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); !ignored && it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // is_directory follows links; without the is_symlink test, a link's target outside the
        // tree would have its mode changed. The increment opens the directory, so its permissions
        // must be restored before that.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path)
{
    const auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

std::map<std::string, std::string> tree_of(const std::string& root)
{
    std::map<std::string, std::string> nodes;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status{};
        std::string node = "?";
        // lstat reports a link itself, so links to files or directories both become "l".
        if (lstat(entry.path().c_str(), &status) == 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
            if (S_ISDIR(status.st_mode))
                node = "d " + std::string(mode);
            else if (S_ISREG(status.st_mode))
                node = "f " + std::string(mode) + " " + read_text(entry.path().string());
            else if (S_ISLNK(status.st_mode))
                node = "l";
        }
        nodes.emplace(entry.path().lexically_relative(root).string(), std::move(node));
    }
    return nodes;
}

std::string make_staging(const scratch_dir& dir, const std::string& name)
{
    const std::string path = dir / name;
    // The umask can strip bits from mkdir's mode (0177 would leave 0600), so chmod sets it
    // exactly. An existing name makes mkdir fail, and this throws.
    if (mkdir(path.c_str(), 0700) != 0 || chmod(path.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make staging " + path);
    return path;
}

std::string pseudo_random_text(std::size_t size, std::uint32_t seed)
{
    std::string text(size, '\0');
    std::uint32_t state = seed;
    for (char& c : text) {
        // Unsigned arithmetic wraps modulo 2^32. The top byte is used because the low bits of such
        // a sequence repeat quickly: seed 0 gives state 1013904223, whose top byte is 60, '<'.
        state = state * 1'664'525 + 1'013'904'223;
        c = static_cast<char>(state >> 24);
    }
    return text;
}
