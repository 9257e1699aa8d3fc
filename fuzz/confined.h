// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Every fuzz target runs its parser under the helper's own confinement, put
// in force once per process at the first input, after libFuzzer has listed
// its corpus: the system-call filter for the parsers, and for fuzz_extract
// the whole of it, Landlock on a staging directory included. What a confined
// process may no longer do itself (empty a memory file for the next input,
// remove what an input extracted, look beside staging) is done by a janitor:
// a process forked before the confinement, which answers one request at a
// time over two pipes. The corpus and artifact directories named on the
// command line stay reachable for libFuzzer (grant_runtime_directory).
//
// Every target also runs under what the helper runs under, as far as a
// sanitized process allows: the helper's character-type locale, no single
// allocation beyond the helper's address-space headroom (it fails, as it
// would under the helper's RLIMIT_AS, which AddressSanitizer's reservations
// rule out here), libFuzzer's -timeout at the helper's CPU limit, and a fresh
// errno for every input. In a coverage build (clang's profile runtime
// linked) the profile file is opened before the confinement and handed to
// the runtime, which then writes it at exit through that descriptor alone.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/sandbox.h"
#include "common/unique_fd.h"
#include "driver/confine.h"
#include "extract/extract.h"
#include "paths/path_key.h"

// The helper's address-space headroom as the largest allocation that may
// succeed; allocator_may_return_null makes a larger one fail as it fails in
// the helper, where the decoder that asked refuses the entry.
static_assert(address_space_headroom == 384ULL * 1024 * 1024, "max_allocation_size_mb below follows the headroom");
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=384";
}

// clang's profile runtime, present only in coverage builds.
extern "C" {
__attribute__((weak)) void __llvm_profile_set_file_object(FILE* file, int enable_merge);
__attribute__((weak)) const char* __llvm_profile_get_filename();
}

namespace fuzz_confinement {

enum : char {
    reset_snapshot = 'r', // empty the memory file
    clean_staging = 'c',  // check the scratch directory, empty staging
    digest_staging = 't', // answer with the digest of the staged tree
    fine = '0',
    violated = '1',
};

struct state {
    bool with_staging = false;
    void (*before_confinement)() = nullptr; // what the target learns while it may
    bool confined = false;
    int snapshot = -1;    // one memory file, refilled for every input
    int request = -1;     // to the janitor
    int answer = -1;      // from the janitor
    int staging = -1;     // fuzz_extract: the staging directory, held open
    std::string scratch;  // fuzz_extract: holds staging and nothing else
};

inline state& current()
{
    static state s;
    return s;
}

// Empties the directory open as fd, which it closes: below it there may be
// only directories and regular files (a link, device or FIFO means one was
// created below staging). The walk goes from descriptor to descriptor, as
// extraction does, so that no path length bounds it: a path of 4,096 bytes
// below staging is longer than any path to it may be.
inline bool empty_tree(int fd)
{
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    const int at = dirfd(listing);
    bool sound = true;
    for (const std::string& name : names) {
        struct stat status{};
        if (fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            sound = false;
        } else if (S_ISDIR(status.st_mode)) {
            const int below = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            sound = below >= 0 && empty_tree(below) && unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 && sound;
        } else if (S_ISREG(status.st_mode)) {
            sound = unlinkat(at, name.c_str(), 0) == 0 && sound;
        } else {
            sound = false;
        }
    }
    closedir(listing);
    return sound;
}

// Empties the directory at path (see empty_tree).
inline bool empty_directory_at(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 && empty_tree(fd);
}

// The scratch directory must hold nothing but staging.
inline bool scratch_holds_only_staging(const std::string& scratch)
{
    DIR* listing = opendir(scratch.c_str());
    if (listing == nullptr)
        return false;
    bool only = true;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0
            && std::strcmp(entry->d_name, "staging") != 0)
            only = false;
    }
    closedir(listing);
    return only;
}

// One byte over a pipe. libFuzzer's timer (SIGALRM, every few seconds under
// -timeout) is installed without SA_RESTART, so a blocking read or write
// that it interrupts fails with EINTR and is tried again.
inline bool put_byte(int fd, char byte)
{
    for (;;) {
        const ssize_t n = write(fd, &byte, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

inline bool get_byte(int fd, char& byte)
{
    for (;;) {
        const ssize_t n = read(fd, &byte, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// The nodes below the directory open as fd, path (relative to the root,
// from a '/') and type, with a regular file's bytes after its type; from
// descriptor to descriptor, so that no path of any length is ever opened
// whole. fd is taken over and closed. False when a node cannot be read.
inline bool collect_tree(int fd, const std::string& prefix, std::vector<std::pair<std::string, std::string>>& nodes)
{
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return false;
    }
    bool complete = true;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status{};
        if (fstatat(dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            complete = false;
            break;
        }
        const std::string path = prefix + "/" + name;
        std::string kind = S_ISDIR(status.st_mode) ? "d" : S_ISREG(status.st_mode) ? "f" : "?";
        if (S_ISREG(status.st_mode)) {
            const int file = openat(dirfd(listing), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            char block[65536];
            ssize_t n = 0;
            while (file >= 0 && (n = read(file, block, sizeof block)) > 0)
                kind.append(block, static_cast<std::size_t>(n));
            if (file < 0 || n < 0)
                complete = false;
            if (file >= 0)
                close(file);
        }
        nodes.emplace_back(path, std::move(kind));
        if (S_ISDIR(status.st_mode)) {
            const int below = openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below < 0 || !collect_tree(below, path, nodes)) {
                complete = false;
                break;
            }
        }
    }
    closedir(listing);
    return complete;
}

// A digest of the tree below root: every node's path, type and, for a
// regular file, its bytes, in the order of the sorted paths; 0 when the
// tree cannot be read whole.
inline std::uint64_t tree_digest(const std::string& root)
{
    std::vector<std::pair<std::string, std::string>> found;
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !collect_tree(fd, "", found))
        return 0;
    std::sort(found.begin(), found.end());
    std::uint64_t digest = 14'695'981'039'346'656'037u; // FNV-1a
    for (const auto& [path, content] : found) {
        for (const std::string* part : {&path, &content}) {
            for (const char c : *part)
                digest = (digest ^ static_cast<unsigned char>(c)) * 1'099'511'628'211u;
            digest = (digest ^ 0xFFu) * 1'099'511'628'211u;
        }
    }
    return digest;
}

[[noreturn]] inline void janitor(const state& s, int requests, int answers)
{
    const std::string staging = s.scratch + "/staging";
    char asked = 0;
    while (get_byte(requests, asked)) {
        char verdict = fine;
        if (asked == reset_snapshot) {
            verdict = ftruncate(s.snapshot, 0) == 0 ? fine : violated;
        } else if (asked == digest_staging) {
            const std::uint64_t digest = tree_digest(staging);
            bool sent = true;
            for (int shift = 0; shift < 64 && sent; shift += 8)
                sent = put_byte(answers, static_cast<char>(digest >> shift));
            if (!sent)
                break;
            continue;
        } else if (asked == clean_staging) {
            const bool sound = scratch_holds_only_staging(s.scratch) && empty_directory_at(staging);
            verdict = sound ? fine : violated;
        }
        if (!put_byte(answers, verdict))
            break;
    }
    if (!s.scratch.empty()) {
        rmdir(staging.c_str());
        rmdir(s.scratch.c_str());
    }
    _exit(0);
}

// For the targets that extract: what the helper's limits phase does besides
// the limits a sanitized process cannot take (address space and CPU time,
// stood in for above): its descriptor limit, under which extraction sizes
// the directories and files it holds open, and what extraction learns
// before the confinement. Given to initialize as before_confinement.
inline void limits_as_the_helper()
{
    if (limit_resource(RLIMIT_NOFILE, max_descriptors) != 0)
        std::abort();
    prepare_extraction();
}

// libFuzzer reads its flags after LLVMFuzzerInitialize, from the argument
// vector it may change: the helper's limits go first, so that a flag given
// on the command line still wins.
inline void put_helper_limits_first(int& argc, char**& argv)
{
    static std::string timeout = "-timeout=" + std::to_string(cpu_seconds);
    static std::vector<char*> words;
    words.assign(argv, argv + argc);
    words.insert(words.begin() + (argc > 0 ? 1 : 0), timeout.data());
    words.push_back(nullptr);
    argc = static_cast<int>(words.size() - 1);
    argv = words.data();
}

// From LLVMFuzzerInitialize: the helper's locale and limits; every directory
// on the command line (corpora) and the artifact prefix's directory stay
// reachable after the confinement. before_confinement, when given, runs
// once, after the janitor has started and before the confinement.
inline void initialize(int& argc, char**& argv, bool with_staging, void (*before_confinement)() = nullptr)
{
    use_utf8_ctype();
    put_helper_limits_first(argc, argv);
    current().with_staging = with_staging;
    current().before_confinement = before_confinement;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        constexpr const char artifact[] = "-artifact_prefix=";
        if (word.rfind(artifact, 0) == 0) {
            word = word.substr(sizeof artifact - 1);
            const std::size_t slash = word.rfind('/');
            word = slash == std::string::npos ? "." : word.substr(0, slash + 1);
        } else if (word.empty() || word[0] == '-') {
            continue;
        }
        struct stat status{};
        if (stat(word.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && !grant_runtime_directory(word.c_str()))
            std::abort();
    }
}

inline bool ask(char request)
{
    const state& s = current();
    char verdict = violated;
    return put_byte(s.request, request) && get_byte(s.answer, verdict) && verdict == fine;
}

// A coverage build's profile, opened while files may still be opened: the
// runtime writes it at exit into this stream and opens nothing then.
inline void hold_profile_file()
{
    if (__llvm_profile_set_file_object == nullptr || __llvm_profile_get_filename == nullptr)
        return;
    // The runtime's own expansion of LLVM_PROFILE_FILE, in memory of its own.
    char* name = const_cast<char*>(__llvm_profile_get_filename());
    if (name == nullptr)
        std::abort();
    FILE* profile = std::fopen(name, "ab");
    std::free(name);
    if (profile == nullptr)
        std::abort();
    __llvm_profile_set_file_object(profile, 0);
}

// At the first input: the memory file, the janitor, staging for
// fuzz_extract, then the confinement.
inline void confine_once()
{
    state& s = current();
    if (s.confined)
        return;
    s.snapshot = memfd_create("velmora-fuzz", MFD_CLOEXEC);
    if (s.snapshot < 0)
        std::abort();
    if (s.with_staging) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmora-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        s.scratch = pattern;
        const std::string staging = s.scratch + "/staging";
        if (mkdir(staging.c_str(), 0700) != 0)
            std::abort();
        s.staging = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (s.staging < 0)
            std::abort();
    }
    int to_janitor[2];
    int from_janitor[2];
    if (pipe2(to_janitor, O_CLOEXEC) != 0 || pipe2(from_janitor, O_CLOEXEC) != 0)
        std::abort();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        // Ends when the fuzzer's end of the pipe closes, however it ends.
        (void)parent;
        close(to_janitor[1]);
        close(from_janitor[0]);
        janitor(s, to_janitor[0], from_janitor[1]);
    }
    close(to_janitor[0]);
    close(from_janitor[1]);
    s.request = to_janitor[1];
    s.answer = from_janitor[0];
    hold_profile_file();
    if (s.before_confinement != nullptr)
        s.before_confinement();
    const bool in_force = s.with_staging ? preload_path_folding() && confine_to_staging(s.staging) : restrict_system_calls();
    if (!in_force)
        std::abort();
    s.confined = true;
}

// At the start of every input: the confinement (at the first), and errno
// cleared, so that what an earlier input left in it cannot decide this one.
inline void start_input()
{
    confine_once();
    errno = 0;
}

// The memory file, holding exactly data[0..size) at offset 0.
inline int snapshot_of(const std::uint8_t* data, std::size_t size)
{
    start_input();
    const state& s = current();
    if (!ask(reset_snapshot) || lseek(s.snapshot, 0, SEEK_SET) != 0)
        std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = write(s.snapshot, data + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            std::abort();
        done += static_cast<std::size_t>(put);
    }
    if (lseek(s.snapshot, 0, SEEK_SET) != 0)
        std::abort();
    errno = 0;
    return s.snapshot;
}

// fuzz_extract: the staging directory, empty, open as the helper opens it.
inline int staging()
{
    return current().staging;
}

// fuzz_readers: the digest of what is staged now (paths, types, bytes).
inline std::uint64_t staged_digest()
{
    const state& s = current();
    if (!put_byte(s.request, digest_staging))
        std::abort();
    std::uint64_t digest = 0;
    for (int shift = 0; shift < 64; shift += 8) {
        char byte = 0;
        if (!get_byte(s.answer, byte))
            std::abort();
        digest |= std::uint64_t{static_cast<unsigned char>(byte)} << shift;
    }
    return digest;
}

// fuzz_extract, after every input: nothing beside staging, nothing below it
// but directories and regular files; staging is emptied for the next input.
inline void clean()
{
    if (!ask(clean_staging))
        std::abort();
}

} // namespace fuzz_confinement
