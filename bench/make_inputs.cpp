// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Writes the benchmark's source trees and its stored RAR4 and RAR5 archives,
// byte for byte the same on every run: contents come from a fixed-seed
// generator and every file and directory gets the same modification time.
// The 7-Zip archives are made from the same trees by bench/make-inputs with
// 7zz.
//
//     make_inputs OUT [--smoke]
//
// OUT/tree/NAME/ is the tree an archive must extract to; OUT/NAME.rar4.rar
// and OUT/NAME.rar5.rar are the stored RAR archives of the trees "mixed" and
// "small". --smoke makes every input tiny.

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t mib = 1024 * 1024;
constexpr time_t fixed_mtime = 1'700'000'000; // every entry, for byte-identical archives

struct rng {
    std::uint64_t state;
    std::uint64_t next()
    {
        // splitmix64
        std::uint64_t z = (state += 0x9e37'79b9'7f4a'7c15);
        z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9;
        z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11eb;
        return z ^ (z >> 31);
    }
};

struct entry {
    std::string path; // relative, '/'-separated
    bool is_directory;
    byte_vector data;
};
using tree = std::vector<entry>;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "make_inputs: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Four kinds of content so that the compressors see text, noise, records
// and low-entropy bytes, as in a real mix of documents, media and binaries.
byte_vector content(rng& r, std::size_t size, int kind)
{
    static const char* const words[] = {"archive", "the",   "of",    "velmora", "data",   "staging", "and",
                                        "helper",  "file",  "entry", "to",      "header", "in",      "path",
                                        "a",       "block", "size",  "limit",   "is",     "name"};
    byte_vector out;
    out.reserve(size);
    switch (kind % 4) {
    case 0: // text
        while (out.size() < size) {
            const char* w = words[r.next() % (sizeof words / sizeof words[0])];
            out.insert(out.end(), w, w + std::strlen(w));
            out.push_back(r.next() % 13 == 0 ? '\n' : ' ');
        }
        break;
    case 1: // noise
        while (out.size() < size) {
            const std::uint64_t v = r.next();
            for (int i = 0; i < 8; ++i)
                out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        break;
    case 2: { // fixed-width records with counters
        std::uint64_t n = 0;
        char line[64];
        while (out.size() < size) {
            const int len = std::snprintf(line, sizeof line, "%012llu;%08llx;record;%05llu\n",
                                          static_cast<unsigned long long>(n), static_cast<unsigned long long>(n * 2654435761u),
                                          static_cast<unsigned long long>(r.next() % 100000));
            out.insert(out.end(), line, line + len);
            ++n;
        }
        break;
    }
    default: // 16 symbols
        while (out.size() < size) {
            const std::uint64_t v = r.next();
            for (int i = 0; i < 16; ++i)
                out.push_back(static_cast<std::uint8_t>(0x40 + ((v >> (4 * i)) & 0xF)));
        }
    }
    out.resize(size);
    return out;
}

// ~total bytes of mixed content in files of file_size, eight per directory.
tree mixed_tree(std::uint64_t total, std::uint64_t file_size, std::uint64_t seed)
{
    rng r{seed};
    tree t;
    const std::uint64_t files = total / file_size;
    for (std::uint64_t i = 0; i < files; ++i) {
        char dir[32];
        char name[64];
        std::snprintf(dir, sizeof dir, "set_%02llu", static_cast<unsigned long long>(i / 8));
        std::snprintf(name, sizeof name, "%s/part_%03llu.dat", dir, static_cast<unsigned long long>(i));
        if (i % 8 == 0)
            t.push_back({dir, true, {}});
        t.push_back({name, false, content(r, file_size, static_cast<int>(i))});
    }
    return t;
}

// count files of 1 to 4 KiB in the root, so that every entry is a file.
tree small_tree(std::size_t count)
{
    rng r{7};
    tree t;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05zu.txt", i);
        const std::size_t size = 1024 + r.next() % (3 * 1024 + 1);
        t.push_back({name, false, content(r, size, static_cast<int>(i % 4 == 1 ? 0 : i))});
    }
    return t;
}

// count entries, one directory per 20, the rest empty files, each path about
// 170 bytes long.
tree long_tree(std::size_t count)
{
    tree t;
    std::string dir;
    for (std::size_t i = 0; i < count; ++i) {
        char head[32];
        if (i % 20 == 0) {
            std::snprintf(head, sizeof head, "directory_%05zu_", i / 20);
            dir = head + std::string(80 - std::strlen(head), 'd');
            t.push_back({dir, true, {}});
            continue;
        }
        std::snprintf(head, sizeof head, "/empty_file_%05zu_", i);
        t.push_back({dir + head + std::string(89 - std::strlen(head), 'e') + ".txt", false, {}});
    }
    return t;
}

// count directory entries in chains of 64: c000, c000/d, c000/d/d, ... 64
// deep, then c001 and so on, each directory listed after its parent, so that
// every entry is one component below the previous one.
tree deep_tree(std::size_t count)
{
    constexpr std::size_t depth = 64;
    tree t;
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % depth == 0) {
            char head[16];
            std::snprintf(head, sizeof head, "c%03zu", i / depth);
            path = head;
        } else {
            path += "/d";
        }
        t.push_back({path, true, {}});
    }
    return t;
}

// zeros bytes of zeros, and when pad is non-zero a second file of pad bytes
// of noise that makes the packed size large enough for the ratio rule.
tree zeros_tree(std::uint64_t zeros, std::uint64_t pad)
{
    tree t;
    t.push_back({"zeros.bin", false, byte_vector(zeros, 0)});
    if (pad != 0) {
        rng r{99};
        t.push_back({"pad.bin", false, content(r, pad, 1)});
    }
    return t;
}

void set_time(const std::string& path)
{
    const timespec times[2] = {{fixed_mtime, 0}, {fixed_mtime, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        die("utimensat " + path);
}

void write_file(const std::string& path, const byte_vector& data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die("open " + path);
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n <= 0)
            die("write " + path);
        at += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0)
        die("close " + path);
}

void write_tree(const std::string& root, const tree& t)
{
    if (mkdir(root.c_str(), 0755) != 0)
        die("mkdir " + root);
    for (const entry& e : t) {
        const std::string path = root + "/" + e.path;
        if (e.is_directory) {
            if (mkdir(path.c_str(), 0755) != 0)
                die("mkdir " + path);
        } else {
            write_file(path, e.data);
        }
    }
    // Times last, children before parents, so that creating a file does not
    // touch a directory's time again.
    for (auto it = t.rbegin(); it != t.rend(); ++it)
        set_time(root + "/" + it->path);
    set_time(root);
}

void write_rar(const std::string& out, const std::string& name, const tree& t)
{
    rar4_archive a4;
    rar5_archive a5;
    for (const entry& e : t) {
        if (e.is_directory) {
            a4.dir(e.path);
            a5.dir(e.path);
        } else {
            a4.block(rar4_file_head(e.path, e.data));
            a5.header(rar5_file_header(e.path, e.data));
        }
    }
    write_file(out + "/" + name + ".rar4.rar", a4.bytes());
    write_file(out + "/" + name + ".rar5.rar", a5.bytes());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--smoke") != 0)) {
        std::fprintf(stderr, "usage: make_inputs OUT [--smoke]\n");
        return 64;
    }
    const bool smoke = argc == 3;
    const std::string out = argv[1];
    const std::string trees = out + "/tree";
    if (mkdir(trees.c_str(), 0755) != 0)
        die("mkdir " + trees);

    // Zeros: the ratio limit is packed size x 200 + 16 MiB, so 17 MiB of
    // zeros are already refused and 64 KiB of noise let them pass.
    const tree mixed = smoke ? mixed_tree(2 * mib, 256 * 1024, 1) : mixed_tree(200 * mib, 5 * mib, 1);
    const tree text = smoke ? mixed_tree(1 * mib, 256 * 1024, 2) : mixed_tree(20 * mib, 2560 * 1024, 2);
    const tree small = small_tree(smoke ? 200 : 10'000);
    const tree longp = long_tree(smoke ? 200 : 10'000);
    const tree deep = deep_tree(smoke ? 200 : 10'000);
    const tree zeros_pad = smoke ? zeros_tree(17 * mib, 64 * 1024) : zeros_tree(128 * mib, 1 * mib);
    const tree zeros = smoke ? zeros_tree(17 * mib, 0) : zeros_tree(128 * mib, 0);

    write_tree(trees + "/mixed", mixed);
    write_tree(trees + "/text", text);
    write_tree(trees + "/small", small);
    write_tree(trees + "/long", longp);
    write_tree(trees + "/deep", deep);
    write_tree(trees + "/zeros_pad", zeros_pad);
    write_tree(trees + "/zeros", zeros);
    write_rar(out, "mixed", mixed);
    write_rar(out, "small", small);
    return 0;
}
