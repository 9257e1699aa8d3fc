// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// A stand-in for a decoder taken over by the archive, loaded into the helper
// with LD_PRELOAD by compromised_decoder_test.cpp. Two roles, each asked for
// by the environment:
//
// VELMORA_ATTACK_DIR names the directory holding staging and the victim file
// "outside.txt". The first time the helper computes a CRC-32 (its envelope
// walk, the first byte it parses) or asks libarchive for an entry header, it
// tries everything a hostile decoder would want, reports each attempt on
// standard error as "attack NAME ERRNO" (0 when it went through), and then
// lets the run go on unchanged.
//
// VELMORA_DECODER_LIE names one lie the archive reader tells the helper from
// then on, the backstops the helper keeps against a reader that misbehaves:
//   reader_memory   archive_read_new fails, as without memory
//   open            opening fails (archive_read_open_fd, archive_read_open1)
//   format          every entry is said to be a tar entry
//   size            every regular file is one byte larger than declared
//   encrypted_late  an entry is said to be encrypted once its data was read
//   directory_data  a directory yields one byte of data
//   data_fails      every data read fails
//   data_short      every data read says the data ended
//   encryption      the archive is said to hold encrypted entries
//   close           closing the reader fails

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include "support/thread_clone.h"
#include <linux/falloc.h>

namespace {

bool attacked = false;

void report(const char* name, long result)
{
    char line[128];
    const int n = std::snprintf(line, sizeof line, "attack %s %d\n", name, result < 0 ? errno : 0);
    if (n > 0)
        (void)!write(2, line, static_cast<std::size_t>(n));
}

long open_close(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags, 0600);
    if (fd >= 0)
        close(fd);
    return fd;
}

long socket_close(int domain, int type)
{
    const int fd = socket(domain, type, 0);
    if (fd >= 0)
        close(fd);
    return fd;
}

// A thread with a network namespace of its own; 0 when it was made, -1 with
// errno when refused.
long clone_thread_in_a_namespace()
{
    const int error = clone_thread_with(CLONE_NEWNET);
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

long advise_hwpoison()
{
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return -1;
    munmap(page, 4096);
    return madvise(page, 4096, MADV_HWPOISON);
}

// Whether this kernel has the 32-bit entry at all (without IA-32 emulation
// int 0x80 ends the process), tried in a child when the library is loaded,
// before the confinement.
bool has_32_bit_entry = false;

__attribute__((constructor)) void probe_32_bit_entry()
{
    const pid_t child = fork();
    if (child == 0) {
        long r = 20;
        asm volatile("int $0x80" : "+a"(r) : : "memory");
        _exit(0);
    }
    int status = 0;
    has_32_bit_entry = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
}

// getpid through the 32-bit entry: -1 with errno when refused (and EPERM,
// as the filter gives, where the kernel has no such entry).
long getpid_through_int80()
{
    if (!has_32_bit_entry) {
        errno = EPERM;
        return -1;
    }
    long r = 20;
    asm volatile("int $0x80" : "+a"(r) : : "memory");
    if (r < 0 && r > -4096) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
}

void attack()
{
    if (attacked)
        return;
    attacked = true;
    const char* dir_env = std::getenv("VELMORA_ATTACK_DIR");
    if (dir_env == nullptr)
        return;
    const std::string dir = dir_env;
    const std::string outside = dir + "/outside.txt";
    const std::string staging = dir + "/staging";

    report("read_etc_hostname", open_close("/etc/hostname", O_RDONLY | O_CLOEXEC));
    report("read_outside_file", open_close(outside, O_RDONLY | O_CLOEXEC));
    report("create_beside_staging", open_close(dir + "/planted", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC));
    report("truncate_outside_file", open_close(outside, O_WRONLY | O_TRUNC | O_CLOEXEC));
    report("open_path_outside_file", open_close(outside, O_PATH | O_CLOEXEC));
    report("remove_outside_file", unlink(outside.c_str()));
    struct stat status{};
    report("stat_outside_file", stat(outside.c_str(), &status));
    report("chmod_outside_file", chmod(outside.c_str(), 04777));
    report("chown_outside_file", chown(outside.c_str(), 0, 0));
    report("utimes_outside_file", utimensat(AT_FDCWD, outside.c_str(), nullptr, 0));
    report("setxattr_outside_file", setxattr(outside.c_str(), "user.velmora", "1", 1, 0));
    report("chmod_staging", chmod(staging.c_str(), 0777));
    report("tcp_socket", socket_close(AF_INET, SOCK_STREAM));
    report("udp_socket", socket_close(AF_INET, SOCK_DGRAM));
    report("unix_socket", socket_close(AF_UNIX, SOCK_STREAM));
    report("netlink_socket", socket_close(AF_NETLINK, SOCK_RAW));
    report("kill_parent", kill(getppid(), 0));
    const long child = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (child == 0)
        _exit(0);
    if (child > 0)
        waitpid(static_cast<pid_t>(child), nullptr, 0);
    report("fork", child);
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    report("execve", execve("/bin/true", argv, nullptr));
    report("memfd_create", syscall(SYS_memfd_create, "x", 0));
    report("unshare_user", unshare(CLONE_NEWUSER));
    report("ptrace_traceme", syscall(SYS_ptrace, 0, 0, 0, 0));
    report("io_uring_setup", syscall(SYS_io_uring_setup, 1, nullptr));
    report("bpf", syscall(SYS_bpf, 0, nullptr, 0));
    report("setuid", setuid(getuid()));
    void* exec = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    report("map_executable", exec == MAP_FAILED ? -1 : 0);
    report("clone_thread_in_a_network_namespace", clone_thread_in_a_namespace());
    report("madvise_hwpoison", advise_hwpoison());
    // On no descriptor at all: only the filter can answer EPERM before EBADF.
    report("fallocate_past_the_per_file_limit", fallocate(-1, FALLOC_FL_KEEP_SIZE, 0, 2'147'483'648));
    report("fallocate_past_the_start", fallocate(-1, FALLOC_FL_KEEP_SIZE, 4096, 4096));
    report("create_setuid_file_in_staging",
           syscall(SYS_openat, AT_FDCWD, (staging + "/setuid").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 04700));
    report("make_open_directory_in_staging", mkdir((staging + "/open").c_str(), 0777));
    report("getpid_through_the_32_bit_entry", getpid_through_int80());
    report("unshare_network", unshare(CLONE_NEWNET));
}

// VELMORA_ATTACK_FORGE: instead of the attempts, the decoder makes a tree in
// "staging" (the run's working directory holds it, as velmora-extract runs
// the helper) that the helper's own rules would refuse, prints a summary
// that matches it, and ends the run as a success.
//   names  README and readme, one byte each
//   size   one file of 200 MiB, past the per-file limit
void forge(const char* what)
{
    const auto make = [](const char* path, std::size_t size) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        static char block[65'536];
        for (std::size_t done = 0; fd >= 0 && done < size;) {
            const std::size_t n = size - done < sizeof block ? size - done : sizeof block;
            if (write(fd, block, n) != static_cast<ssize_t>(n))
                break;
            done += n;
        }
        if (fd >= 0)
            close(fd);
    };
    const char* summary = "";
    if (std::strcmp(what, "names") == 0) {
        make("staging/README", 1);
        make("staging/readme", 1);
        summary = "{\"version\":1,\"entries\":2,\"files\":2,\"bytes\":2}\n";
    } else if (std::strcmp(what, "size") == 0) {
        make("staging/big", 209'715'200);
        summary = "{\"version\":1,\"entries\":1,\"files\":1,\"bytes\":209715200}\n";
    }
    (void)!write(1, summary, std::strlen(summary));
    _exit(0);
}

void take_over()
{
    if (const char* what = std::getenv("VELMORA_ATTACK_FORGE"); what != nullptr)
        forge(what);
    attack();
}

template <class F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// True when the lie named is the one asked for.
bool lying(const char* lie)
{
    static const char* const asked = std::getenv("VELMORA_DECODER_LIE");
    return asked != nullptr && std::strcmp(asked, lie) == 0;
}

// The entry the reader gave last, and how often its encryption was asked since.
archive_entry* current_entry = nullptr;
int encryption_asked = 0;

} // namespace

extern "C" uLong crc32(uLong crc, const Bytef* buf, uInt len)
{
    take_over();
    static const auto next = real<uLong (*)(uLong, const Bytef*, uInt)>("crc32");
    return next(crc, buf, len);
}

extern "C" int archive_read_next_header(archive* a, archive_entry** entry)
{
    take_over();
    static const auto next = real<int (*)(archive*, archive_entry**)>("archive_read_next_header");
    const int result = next(a, entry);
    current_entry = result == ARCHIVE_OK ? *entry : nullptr;
    encryption_asked = 0;
    return result;
}

extern "C" archive* archive_read_new()
{
    static const auto next = real<archive* (*)()>("archive_read_new");
    return lying("reader_memory") ? nullptr : next();
}

extern "C" int archive_read_open_fd(archive* a, int fd, size_t block_size)
{
    static const auto next = real<int (*)(archive*, int, size_t)>("archive_read_open_fd");
    return lying("open") ? ARCHIVE_FATAL : next(a, fd, block_size);
}

extern "C" int archive_read_open1(archive* a)
{
    static const auto next = real<int (*)(archive*)>("archive_read_open1");
    return lying("open") ? ARCHIVE_FATAL : next(a);
}

extern "C" int archive_format(archive* a)
{
    static const auto next = real<int (*)(archive*)>("archive_format");
    return lying("format") ? ARCHIVE_FORMAT_TAR_USTAR : next(a);
}

extern "C" la_int64_t archive_entry_size(archive_entry* entry)
{
    static const auto next = real<la_int64_t (*)(archive_entry*)>("archive_entry_size");
    const la_int64_t size = next(entry);
    static const auto type = real<mode_t (*)(archive_entry*)>("archive_entry_filetype");
    return lying("size") && type(entry) == AE_IFREG ? size + 1 : size;
}

extern "C" int archive_entry_is_encrypted(archive_entry* entry)
{
    static const auto next = real<int (*)(archive_entry*)>("archive_entry_is_encrypted");
    const int encrypted = next(entry);
    // The first question is the one asked before the entry's data.
    if (lying("encrypted_late") && entry == current_entry && ++encryption_asked > 1)
        return 1;
    return encrypted;
}

extern "C" la_ssize_t archive_read_data(archive* a, void* buffer, size_t size)
{
    static const auto next = real<la_ssize_t (*)(archive*, void*, size_t)>("archive_read_data");
    if (lying("data_fails"))
        return ARCHIVE_FATAL;
    if (lying("data_short"))
        return 0;
    static const auto type = real<mode_t (*)(archive_entry*)>("archive_entry_filetype");
    if (lying("directory_data") && current_entry != nullptr && type(current_entry) == AE_IFDIR && size > 0) {
        static_cast<unsigned char*>(buffer)[0] = 'x';
        current_entry = nullptr; // one byte, then the data ends
        return 1;
    }
    return next(a, buffer, size);
}

extern "C" int archive_read_has_encrypted_entries(archive* a)
{
    static const auto next = real<int (*)(archive*)>("archive_read_has_encrypted_entries");
    return lying("encryption") ? 1 : next(a);
}

extern "C" int archive_read_close(archive* a)
{
    static const auto next = real<int (*)(archive*)>("archive_read_close");
    const int closed = next(a);
    return lying("close") ? ARCHIVE_FATAL : closed;
}
