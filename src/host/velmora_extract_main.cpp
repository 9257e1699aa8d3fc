// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// velmora-extract: unpacks one untrusted archive into a new DESTINATION
// through velmora-archive-helper, and leaves nothing behind when it cannot.
//
// Exit statuses (also in the manual page):
//   0   extracted; DESTINATION holds the tree
//   1   a local failure: I/O, the helper could not be started, interrupted
//   2   the archive was refused; the helper's sentence is on standard error
//   3   the helper hit its CPU or file-size limit
//   4   the helper did not finish before the deadline and was killed
//   5   DESTINATION already exists
//   6   the helper answered outside its protocol, or left a tree that failed verification
//   7   the helper crashed: the archive may be an attack on the decoder
//   64  wrong command line

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"

namespace {

constexpr int exit_usage = 64;
constexpr long max_timeout_seconds = 86'400; // inclusive

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_signal(int)
{
    interrupted = 1;
}

void print_usage(std::FILE* to)
{
    std::fputs("Usage: velmora-extract [--json] [--timeout SECONDS] [--helper PATH] ARCHIVE DESTINATION\n", to);
}

// Whether path names a regular file; the lookup below only chooses a path,
// posix_spawn is what finally opens it.
bool regular_file(const std::string& path)
{
    struct stat status{};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// --helper, then VELMORA_ARCHIVE_HELPER, then the first helper that exists
// of: the one beside this program (the build tree), the one in
// VELMORA_HELPER_FROM_PROGRAM relative to this program (an installation,
// wherever its prefix was moved: ../libexec/velmora from bin/), and the one
// where this build installs it.
std::string locate_helper(const char* option)
{
    if (option != nullptr)
        return option;
    const char* variable = std::getenv("VELMORA_ARCHIVE_HELPER");
    if (variable != nullptr && *variable != '\0')
        return variable;
    constexpr const char* name = "velmora-archive-helper";
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        const std::string path(self, static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            const std::string directory = path.substr(0, slash + 1);
            for (const std::string& candidate :
                 {directory + name, directory + VELMORA_HELPER_FROM_PROGRAM + "/" + name})
                if (regular_file(candidate))
                    return candidate;
        }
    }
    return VELMORA_INSTALLED_HELPER;
}

int exit_code(velmora::status outcome)
{
    switch (outcome) {
    case velmora::status::extracted: return 0;
    case velmora::status::refused: return 2;
    case velmora::status::resource_limit: return 3;
    case velmora::status::timed_out: return 4;
    case velmora::status::destination_exists: return 5;
    case velmora::status::protocol_error: return 6;
    case velmora::status::crashed: return 7;
    case velmora::status::cancelled:
    case velmora::status::system_error: return 1;
    }
    return 1;
}

void report(const velmora::result& r, const std::string& destination, long timeout_seconds)
{
    using velmora::status;
    switch (r.outcome) {
    case status::extracted:
        // The tree is in place; a work directory that could not be removed
        // is left for the next run, and said.
        if (!r.detail.empty())
            std::fprintf(stderr, "velmora-extract: %s\n", r.detail.c_str());
        return;
    case status::refused:
        // Only a documented sentence is repeated; anything else could carry
        // bytes meant for the terminal.
        if (r.why == velmora::reason::unknown)
            std::fputs("velmora-extract: the helper refused the archive with an undocumented sentence\n", stderr);
        else
            std::fprintf(stderr, "%s\n", velmora::sentence_of(r.why));
        return;
    case status::resource_limit:
        std::fprintf(stderr, "velmora-extract: the archive hit the helper's CPU or file-size limit (signal %d); nothing was extracted\n",
                     r.signal);
        return;
    case status::crashed:
        std::fprintf(stderr, "velmora-extract: the helper crashed (signal %d); the archive may be an attack on it; nothing was extracted\n",
                     r.signal);
        return;
    case status::timed_out:
        std::fprintf(stderr, "velmora-extract: the helper did not finish within %ld s and was stopped; nothing was extracted\n",
                     timeout_seconds);
        return;
    case status::destination_exists:
        std::fprintf(stderr, "velmora-extract: %s already exists; nothing was extracted\n", destination.c_str());
        return;
    case status::protocol_error:
        std::fprintf(stderr, "velmora-extract: the helper answered outside its protocol (%s); nothing was extracted\n",
                     r.detail.c_str());
        return;
    case status::cancelled:
        std::fputs("velmora-extract: interrupted; nothing was extracted\n", stderr);
        return;
    case status::system_error:
        if (r.error != 0)
            std::fprintf(stderr, "velmora-extract: %s: %s\n", r.detail.c_str(), std::strerror(r.error));
        else
            std::fprintf(stderr, "velmora-extract: %s\n", r.detail.c_str());
        return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool json = false;
    long timeout_seconds = 60;
    const char* helper = nullptr;
    int index = 1;
    for (; index < argc; ++index) {
        const std::string word = argv[index];
        if (word == "--") {
            ++index;
            break;
        }
        if (word == "--help") {
            print_usage(stdout);
            return 0;
        }
        if (word == "--json") {
            json = true;
        } else if ((word == "--timeout" || word == "--helper") && index + 1 < argc) {
            const char* value = argv[++index];
            if (word == "--helper") {
                helper = value;
                continue;
            }
            char* end = nullptr;
            errno = 0;
            timeout_seconds = std::strtol(value, &end, 10);
            if (errno != 0 || end == value || *end != '\0' || timeout_seconds < 1
                || timeout_seconds > max_timeout_seconds) {
                std::fputs("velmora-extract: --timeout takes 1 to 86400 seconds\n", stderr);
                return exit_usage;
            }
        } else if (word.size() > 1 && word[0] == '-') {
            print_usage(stderr);
            return exit_usage;
        } else {
            break;
        }
    }
    if (argc - index != 2) {
        print_usage(stderr);
        return exit_usage;
    }
    const std::string archive = argv[index];
    const std::string destination = argv[index + 1];

    // Interrupts, and the other signals whose default would end this
    // process at once, end the run through the cancel flag, so that the
    // helper is killed and staging and the snapshot are still removed. A
    // closed standard output is an ordinary write error, not death by
    // SIGPIPE. (SIGKILL cannot be caught: the helper then dies with this
    // process, and the next run beside DESTINATION removes the work
    // directory.)
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        sigaction(signal_number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    velmora::helper_options options;
    options.helper = locate_helper(helper);
    options.deadline = std::chrono::seconds(timeout_seconds);
    options.cancel = &interrupted;
    // This program starts no other children: whatever child it has after the
    // helper exits descends from the helper.
    options.reap_every_child = true;

    const velmora::result r = velmora::extract_to(options, archive, destination);
    report(r, destination, timeout_seconds);
    if (r.outcome == velmora::status::extracted) {
        if (json)
            std::fputs(velmora::summary_line(r.totals).c_str(), stdout);
        else
            std::printf("Extracted %llu entries (%llu files, %llu bytes) into %s\n",
                        static_cast<unsigned long long>(r.totals.entries),
                        static_cast<unsigned long long>(r.totals.files),
                        static_cast<unsigned long long>(r.totals.bytes), destination.c_str());
        if (std::fflush(stdout) != 0)
            return 1;
    }
    return exit_code(r.outcome);
}
