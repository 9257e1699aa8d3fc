// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// A stand-in for velmora-archive-helper that does what its snapshot tells
// it, so that the host's side of the protocol can be tested on answers the
// real helper never gives. The snapshot holds one command line, then the
// bytes to write to standard output, then a NUL, then the bytes to write to
// standard error.
//
//   exit N          write both payloads, exit with N
//   signal N        write both payloads, raise signal N (then exit 0)
//   hang            write both payloads, then sleep forever
//   hang PIDFILE    the same, after writing its pid to PIDFILE
//   mute-hang       close standard output and error, then sleep forever
//   flood           write to standard output forever
//   spin            set the helper's CPU limit (20 s, soft and hard) and
//                   compute until the kernel kills it
//   populate PATH   create dir/sub/file and a link to PATH in staging, then
//                   write both payloads and exit 2
//   slow            read the snapshot again through one descriptor in four
//                   quarters, copying each to staging/copy and pausing
//                   300 ms after it, then print the true summary (1 entry,
//                   1 file, the snapshot's size) and exit 0
//   survivor PIDFILE
//                   create a.txt ("abc") in staging, then fork a child that
//                   writes its pid to PIDFILE, holds staging open and, a
//                   second later, rewrites a.txt and adds late.txt there;
//                   the stand-in itself writes both payloads and exits 0
//   escaper PIDFILE the same, but the child first leaves the stand-in's
//                   process group and session (setsid)
//   tree ITEM...    make what the items say in staging, then write both
//                   payloads and exit 0; PATH is relative to staging ("."
//                   is staging itself):
//                     d:PATH:MODE  f:PATH:MODE:TEXT  l:PATH:TARGET (symlink)
//                     h:PATH:TARGET (hard link)  p:PATH (FIFO)
//                     o:PATH:UID (owner)  m:PATH:MODE (chmod)  n:DEPTH (a
//                     chain of DEPTH directories n/n/..., made relatively)
//                     z:PATH:SIZE (a file of SIZE bytes)  s:PATH:SIZE
//                     (sparse)  r:PATH:BYTES (space reserved past its end)
//                     x:PATH:NAME:VALUE (extended attribute)  A:PATH:UID /
//                     D:PATH:UID (access / default ACL granting UID rwx)
//                     C:PATH (file capabilities)  c:PATH:i|a|d (inode
//                     flag)  g:PATH:GID (group)  t:PATH (tmpfs mounted on
//                     it)  b:PATH:SOURCE (SOURCE bind-mounted on it);
//                     %XX in a PATH is the byte XX
//   explain-with    leave left.txt in staging; in --extract write the
//                   standard-error payload alone and exit 2, in --explain
//                   (the diagnostic pass) write both payloads and exit 2
//   explain-accepts the same in --extract; in --explain print a zero
//                   summary and exit 0
//   explain-differs the same in --extract; in --explain the content
//                   sentence instead of the standard-error payload
//   explain-inspect the same in --extract; in --explain the checks of
//                   inspect, then both payloads and exit 2
//   processors N    print a zero summary when the stand-in may run on
//                   exactly N processors (its CPU affinity), else their
//                   number on standard error with status 9
//   inspect         check the child's surroundings: argument count and
//                   switch, empty environment, standard input /dev/null, no
//                   descriptor above 2 (above 3 with a handed snapshot),
//                   empty signal mask, staging a new empty 0700 directory,
//                   snapshot a 0600 regular file or, handed over, a file
//                   whose description holds a read lease;
//                   print a zero summary, or the first failing check on
//                   standard error with status 9
//   handed          inspect, and the snapshot must have come as a
//                   descriptor
//   open-for-writing   a writer's open of the handed snapshot (through
//                   /proc/self/fd/3, without waiting) must find it leased
//                   (EWOULDBLOCK); then a zero summary, or status 9
//
// With --extract-fd N or --explain-fd N the snapshot is descriptor N, read
// through /proc/self/fd/N, and the stand-in runs as for --extract or
// --explain.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <algorithm>
#include <cstdint>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "driver/host_watch.h"
#include "driver/messages.h"

extern char** environ;

namespace {

void put(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void hang()
{
    for (;;)
        pause();
}

bool empty_dir(const char* path)
{
    DIR* stream = opendir(path);
    if (stream == nullptr)
        return false;
    bool empty = true;
    while (const dirent* entry = readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            empty = false;
    }
    closedir(stream);
    return empty;
}

bool handed = false; // the snapshot came as a descriptor

const char* inspect(int argc, char** argv, const char* mode = "--extract")
{
    if (argc != 4 || std::strcmp(argv[1], mode) != 0)
        return "arguments";
    if (environ != nullptr && environ[0] != nullptr)
        return "environment";
    struct stat in{};
    struct stat null{};
    if (fstat(0, &in) != 0 || stat("/dev/null", &null) != 0 || !S_ISCHR(in.st_mode) || in.st_rdev != null.st_rdev)
        return "standard input";
    // The stand-in's own std::ifstream on the snapshot is closed by now.
    for (int fd = handed ? 4 : 3; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            return "descriptors";
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    if (sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0)
        return "signal mask";
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&blocked, s) == 1)
            return "signal mask";
    }
    for (const int s : {SIGXFSZ, SIGXCPU, SIGPIPE}) {
        struct sigaction current{};
        if (sigaction(s, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
            return "signal dispositions";
    }
    struct stat staging{};
    if (lstat(argv[3], &staging) != 0 || !S_ISDIR(staging.st_mode) || (staging.st_mode & 07777) != 0700
        || staging.st_uid != getuid() || !empty_dir(argv[3]))
        return "staging";
    struct stat snapshot{};
    if (handed) {
        if (fcntl(3, F_GETLEASE) != F_RDLCK)
            return "snapshot";
    } else if (lstat(argv[2], &snapshot) != 0 || !S_ISREG(snapshot.st_mode) || (snapshot.st_mode & 07777) != 0600) {
        return "snapshot";
    }
    return nullptr;
}

void write_pid(const std::string& path)
{
    std::ofstream(path.c_str()) << getpid() << "\n";
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

mode_t mode_of(const std::string& octal) { return static_cast<mode_t>(std::strtoul(octal.c_str(), nullptr, 8)); }

// A path of a tree item, with %XX escapes for the bytes the item's own
// syntax cannot hold (a space, a colon, a byte that is not UTF-8).
std::string unescaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A POSIX ACL as the kernel's system.posix_acl_* attributes hold it: rw for
// the owner, rwx for user uid once the mask (none here, so that the mode's
// group bits stay as they are) is widened, nothing for the group and others.
std::string acl_granting(unsigned uid)
{
    std::string value;
    const auto add16 = [&value](unsigned v) { value.push_back(static_cast<char>(v & 0xFF)); value.push_back(static_cast<char>(v >> 8)); };
    const auto add32 = [&](unsigned v) { add16(v & 0xFFFF); add16(v >> 16); };
    add32(2); // version
    const unsigned undefined_id = 0xFFFFFFFF;
    add16(0x01); add16(6); add32(undefined_id); // user::rw-
    add16(0x02); add16(7); add32(uid);          // user:uid:rwx
    add16(0x04); add16(0); add32(undefined_id); // group::---
    add16(0x10); add16(0); add32(undefined_id); // mask::---
    add16(0x20); add16(0); add32(undefined_id); // other::---
    return value;
}

// Sets an inode flag ("i" immutable, "a" append-only, "d" no dump) on path.
bool set_inode_flag(int staging, const std::string& path, const std::string& letter)
{
    const int fd = openat(staging, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    const int bit = letter == "i" ? FS_IMMUTABLE_FL : letter == "a" ? FS_APPEND_FL : FS_NODUMP_FL;
    const bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= bit, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    close(fd);
    return set;
}

// Makes one item of a tree command below staging; false on any failure.
bool make_item(int staging, const std::string& item)
{
    std::vector<std::string> f = split(item, ':');
    if (f.size() > 1)
        f[1] = unescaped(f[1]);
    const std::string& path = f.size() > 1 ? f[1] : item;
    // A file of SIZE bytes of data, or a sparse one of that size.
    if ((f[0] == "z" || f[0] == "s") && f.size() == 3) {
        const int fd = openat(staging, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return false;
        const auto size = static_cast<off_t>(std::strtoull(f[2].c_str(), nullptr, 10));
        bool made = f[0] == "s" ? ftruncate(fd, size) == 0 : true;
        const std::string block(65'536, 'x');
        for (off_t done = 0; f[0] == "z" && made && done < size;) {
            const auto n = static_cast<std::size_t>(std::min<off_t>(size - done, static_cast<off_t>(block.size())));
            made = write(fd, block.data(), n) == static_cast<ssize_t>(n);
            done += static_cast<off_t>(n);
        }
        close(fd);
        return made && fchmodat(staging, path.c_str(), 0600, 0) == 0;
    }
    // Space reserved past the end of an existing file.
    if (f[0] == "r" && f.size() == 3) {
        const int fd = openat(staging, path.c_str(), O_WRONLY | O_NOFOLLOW);
        const bool reserved = fd >= 0
            && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(std::strtoull(f[2].c_str(), nullptr, 10))) == 0;
        if (fd >= 0)
            close(fd);
        return reserved;
    }
    const std::string at = "/proc/self/fd/" + std::to_string(staging) + "/" + path;
    if (f[0] == "x" && f.size() == 4)
        return lsetxattr(at.c_str(), f[2].c_str(), f[3].data(), f[3].size(), 0) == 0;
    if ((f[0] == "A" || f[0] == "D") && f.size() == 3) {
        const std::string acl = acl_granting(static_cast<unsigned>(std::atoi(f[2].c_str())));
        return lsetxattr(at.c_str(), f[0] == "A" ? "system.posix_acl_access" : "system.posix_acl_default", acl.data(),
                         acl.size(), 0)
            == 0;
    }
    if (f[0] == "C" && f.size() == 2) {
        // cap_setuid,cap_sys_admin=ep as a version 2 file capability.
        const std::uint32_t value[5] = {0x02000001u, (1u << 7) | (1u << 21), 0, 0, 0};
        return lsetxattr(at.c_str(), "security.capability", value, sizeof value, 0) == 0;
    }
    if (f[0] == "c" && f.size() == 3)
        return set_inode_flag(staging, path, f[2]);
    if (f[0] == "g" && f.size() == 3)
        return fchownat(staging, path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(std::atoi(f[2].c_str())),
                        AT_SYMLINK_NOFOLLOW) == 0;
    if (f[0] == "t" && f.size() == 2)
        return mount("velmora", at.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    if (f[0] == "b" && f.size() == 3)
        return mount(f[2].c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (f[0] == "d" && f.size() == 3)
        return mkdirat(staging, path.c_str(), 0700) == 0 && fchmodat(staging, path.c_str(), mode_of(f[2]), 0) == 0;
    if (f[0] == "f" && f.size() == 4) {
        const int fd = openat(staging, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return false;
        put(fd, f[3]);
        close(fd);
        return fchmodat(staging, path.c_str(), mode_of(f[2]), 0) == 0;
    }
    if (f[0] == "l" && f.size() == 3)
        return symlinkat(f[2].c_str(), staging, path.c_str()) == 0;
    if (f[0] == "h" && f.size() == 3)
        return linkat(staging, f[2].c_str(), staging, path.c_str(), 0) == 0;
    if (f[0] == "p" && f.size() == 2)
        return mkfifoat(staging, path.c_str(), 0600) == 0;
    if (f[0] == "o" && f.size() == 3)
        return fchownat(staging, path.c_str(), static_cast<uid_t>(std::atoi(f[2].c_str())), static_cast<gid_t>(-1),
                        AT_SYMLINK_NOFOLLOW) == 0;
    if (f[0] == "m" && f.size() == 3)
        return fchmodat(staging, path.c_str(), mode_of(f[2]), 0) == 0;
    if (f[0] == "n" && f.size() == 2) {
        int current = dup(staging);
        for (int level = 0; level < std::atoi(f[1].c_str()); ++level) {
            if (mkdirat(current, "n", 0700) != 0)
                return false;
            const int inner = openat(current, "n", O_RDONLY | O_DIRECTORY);
            close(current);
            if (inner < 0)
                return false;
            current = inner;
        }
        close(current);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // The stand-in dies with its host as the helper does.
    if (!die_with_host())
        return host_gone_status;
    if (argc != 4)
        return 8;
    static std::string mode = argv[1];
    static std::string handed_path = std::string("/proc/self/fd/") + argv[2];
    if (mode == "--extract-fd" || mode == "--explain-fd") {
        handed = true;
        mode.resize(mode.size() - 3);
        argv[1] = mode.data();
        argv[2] = handed_path.data();
    }
    std::string contents;
    {
        std::ifstream file(argv[2], std::ios::binary);
        contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const std::size_t newline = contents.find('\n');
    const std::string command = contents.substr(0, newline);
    const std::string payload = newline == std::string::npos ? "" : contents.substr(newline + 1);
    const std::size_t nul = payload.find('\0');
    const std::string out = payload.substr(0, nul);
    const std::string err = nul == std::string::npos ? "" : payload.substr(nul + 1);
    const std::string word = command.substr(0, command.find(' '));
    const std::string argument = command.find(' ') == std::string::npos ? "" : command.substr(command.find(' ') + 1);

    if (word == "explain-with" || word == "explain-accepts" || word == "explain-inspect" || word == "explain-differs"
        || word == "explain-err") {
        const bool explain = std::strcmp(argv[1], "--explain") == 0;
        if (word == "explain-inspect" && explain) {
            if (const char* failed = inspect(argc, argv, "--explain")) {
                put(2, std::string(failed) + "\n");
                return 9;
            }
        }
        const std::string left_path = std::string(argv[3]) + "/left.txt";
        const int left = open(left_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (left >= 0)
            close(left);
        if (!explain) {
            put(2, err);
            return 2;
        }
        if (word == "explain-accepts") {
            put(1, "{\"version\":1,\"entries\":0,\"files\":0,\"bytes\":0}\n");
            return 0;
        }
        put(1, out);
        if (word == "explain-err") {
            // The diagnostic pass's standard error is not one sentence: a
            // second line after it, no newline, or nothing.
            const std::string sentence = err.substr(0, err.find('\n'));
            put(2, argument == "two-lines" ? sentence + "\n" + sentence + "\n"
                   : argument == "no-newline" ? sentence
                                              : "");
            return 2;
        }
        put(2, word == "explain-differs"
                   ? std::string(refusal_sentence(refusal::content)) + "\n"
                   : err);
        return 2;
    }
    if (word == "processors") {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
        if (std::to_string(count) != argument) {
            put(2, "processors " + std::to_string(count) + "\n");
            return 9;
        }
        put(1, "{\"version\":1,\"entries\":0,\"files\":0,\"bytes\":0}\n");
        return 0;
    }
    if (word == "inspect") {
        if (const char* failed = inspect(argc, argv)) {
            put(2, std::string(failed) + "\n");
            return 9;
        }
        put(1, "{\"version\":1,\"entries\":0,\"files\":0,\"bytes\":0}\n");
        return 0;
    }
    if (word == "mute-hang") {
        close(1);
        close(2);
        hang();
    }
    if (word == "handed") {
        const char* failed = handed ? inspect(argc, argv) : "snapshot by path";
        if (failed != nullptr) {
            put(2, std::string(failed) + "\n");
            return 9;
        }
        put(1, "{\"version\":1,\"entries\":0,\"files\":0,\"bytes\":0}\n");
        return 0;
    }
    if (word == "open-for-writing") {
        const int writer = open("/proc/self/fd/3", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (!handed || writer >= 0 || errno != EWOULDBLOCK)
            return 9;
        put(1, "{\"version\":1,\"entries\":0,\"files\":0,\"bytes\":0}\n");
        return 0;
    }
    if (word == "spin") {
        // The helper's own CPU limit, soft and hard alike, then work until
        // the kernel ends it.
        const rlimit limit{20, 20};
        if (setrlimit(RLIMIT_CPU, &limit) != 0)
            return 9;
        for (unsigned long turns = 0;; ++turns)
            asm volatile("" : "+r"(turns));
    }
    if (word == "flood") {
        const std::string block(4096, 'x');
        for (;;)
            put(1, block);
    }
    if (word == "slow") {
        // A handed snapshot is read through its own descriptor, whose
        // position the host's progress probe follows.
        const int source = handed ? dup(3) : open(argv[2], O_RDONLY | O_CLOEXEC);
        const int copy = open((std::string(argv[3]) + "/copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (source < 0 || copy < 0)
            return 8;
        const std::size_t quarter = (contents.size() + 3) / 4;
        std::string buffer(quarter, '\0');
        for (int step = 0; step < 4; ++step) {
            const ssize_t got = read(source, buffer.data(), quarter);
            if (got < 0)
                return 8;
            put(copy, buffer.substr(0, static_cast<std::size_t>(got)));
            usleep(300'000);
        }
        close(copy);
        close(source);
        put(1, "{\"version\":1,\"entries\":1,\"files\":1,\"bytes\":" + std::to_string(contents.size()) + "}\n");
        return 0;
    }
    if (word == "tree") {
        const int staging = open(argv[3], O_RDONLY | O_DIRECTORY);
        for (const std::string& item : split(argument, ' ')) {
            if (!make_item(staging, item)) {
                put(2, "cannot make " + item + "\n");
                return 8;
            }
        }
        close(staging);
        put(1, out);
        put(2, err);
        return 0;
    }
    if (word == "survivor" || word == "escaper") {
        const int staging = open(argv[3], O_RDONLY | O_DIRECTORY);
        if (staging < 0 || !make_item(staging, "f:a.txt:600:abc"))
            return 8;
        // The stand-in exits only once its child is set up and has said so.
        int ready[2];
        if (pipe(ready) != 0)
            return 8;
        const pid_t child = fork();
        if (child < 0)
            return 8;
        if (child == 0) {
            if (word == "escaper" && setsid() < 0)
                _exit(8);
            write_pid(argument);
            put(ready[1], "r");
            close(ready[0]);
            close(ready[1]);
            sleep(1);
            const int late = openat(staging, "late.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
            const int rewritten = openat(staging, "a.txt", O_WRONLY | O_TRUNC);
            put(late, "late");
            put(rewritten, "xyz");
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1)
            return 8;
        put(1, out);
        put(2, err);
        return 0;
    }
    if (word == "hang" && !argument.empty())
        write_pid(argument);
    if (word == "populate") {
        const std::string staging = argv[3];
        if (mkdir((staging + "/dir").c_str(), 0700) != 0 || mkdir((staging + "/dir/sub").c_str(), 0700) != 0
            || symlink(argument.c_str(), (staging + "/dir/link").c_str()) != 0)
            return 8;
        std::ofstream((staging + "/dir/sub/file").c_str()) << "data";
    }
    put(1, out);
    put(2, err);
    if (word == "exit")
        return std::atoi(argument.c_str());
    if (word == "signal") {
        // Under the sanitizers their own handler would catch SIGSEGV and exit.
        std::signal(std::atoi(argument.c_str()), SIG_DFL);
        raise(std::atoi(argument.c_str()));
        return 0;
    }
    if (word == "hang")
        hang();
    if (word == "populate")
        return 2;
    return 8;
}
