// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A private temporary directory (mode 0700), removed with everything below it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    // path() + "/" + name
    [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::string& path);
std::string read_text(const std::string& path);

// One node of a staged tree: "d 0700" for a directory, "f 0600 <contents>"
// for a file, "l" for a link, "?" otherwise; keyed by path relative to root.
std::map<std::string, std::string> tree_of(const std::string& root);

// Makes an empty staging directory that the helper admits (mode 0700) below dir.
// size bytes from a fixed linear congruential sequence started at seed:
// incompressible enough for data tests, and the same on every run.
std::string pseudo_random_text(std::size_t size, std::uint32_t seed);

std::string make_staging(const scratch_dir& dir, const std::string& name = "staging");
