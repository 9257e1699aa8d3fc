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

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/sandbox.h"
#include "common/unique_fd.h"

namespace fuzz_confinement {

enum : char {
    reset_snapshot = 'r', // empty the memory file
    clean_staging = 'c',  // check the scratch directory, empty staging
    fine = '0',
    violated = '1',
};

struct state {
    bool with_staging = false;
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

inline int remove_one(const char* path, const struct stat* status, int, FTW* at)
{
    if (!S_ISDIR(status->st_mode) && !S_ISREG(status->st_mode))
        return 1; // a link, device or FIFO was created below staging
    return at->level == 0 ? 0 : remove(path);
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

[[noreturn]] inline void janitor(const state& s, int requests, int answers)
{
    const std::string staging = s.scratch + "/staging";
    char asked = 0;
    while (read(requests, &asked, 1) == 1) {
        char verdict = fine;
        if (asked == reset_snapshot) {
            verdict = ftruncate(s.snapshot, 0) == 0 ? fine : violated;
        } else if (asked == clean_staging) {
            const bool sound = scratch_holds_only_staging(s.scratch)
                && nftw(staging.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) == 0;
            verdict = sound ? fine : violated;
        }
        if (write(answers, &verdict, 1) != 1)
            break;
    }
    if (!s.scratch.empty()) {
        rmdir(staging.c_str());
        rmdir(s.scratch.c_str());
    }
    _exit(0);
}

// From LLVMFuzzerInitialize: every directory on the command line (corpora)
// and the artifact prefix's directory stay reachable after the confinement.
inline void initialize(int argc, char** argv, bool with_staging)
{
    current().with_staging = with_staging;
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
    return write(s.request, &request, 1) == 1 && read(s.answer, &verdict, 1) == 1 && verdict == fine;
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
    const bool in_force = s.with_staging ? confine_to_staging(s.staging) : restrict_system_calls();
    if (!in_force)
        std::abort();
    s.confined = true;
}

// The memory file, holding exactly data[0..size) at offset 0.
inline int snapshot_of(const std::uint8_t* data, std::size_t size)
{
    confine_once();
    const state& s = current();
    if (!ask(reset_snapshot) || lseek(s.snapshot, 0, SEEK_SET) != 0)
        std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = write(s.snapshot, data + done, size - done);
        if (put <= 0)
            std::abort();
        done += static_cast<std::size_t>(put);
    }
    if (lseek(s.snapshot, 0, SEEK_SET) != 0)
        std::abort();
    return s.snapshot;
}

// fuzz_extract: the staging directory, empty, open as the helper opens it.
inline int staging()
{
    return current().staging;
}

// fuzz_extract, after every input: nothing beside staging, nothing below it
// but directories and regular files; staging is emptied for the next input.
inline void clean()
{
    if (!ask(clean_staging))
        std::abort();
}

} // namespace fuzz_confinement
