// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The failure paths no archive reaches: memory exhaustion, the random source,
// a full disk and the system calls of durability, each made to fail on
// purpose. The program is linked with the calls wrapped (see CMakeLists.txt):
// each __wrap_ function below fails while its switch is set and otherwise is
// the real call. The calls the real helper makes before it reads the archive
// (the random source, the resource limits, the death signal) are refused to
// it by a seccomp filter its parent sets. Every row names the rule or the
// answer that must come, beside a passing twin run with nothing failing, and
// checks what the failure left in staging.

#include <gtest/gtest.h>

#include <archive.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "common/unique_fd.h"
#include "envelope/envelope.h"
#include "extract/extract.h"
#include "paths/registry.h"
#include "sevenzip/sevenzip.h"
#include "support/child.h"
#include "support/failing_call.h"
#include "support/faults.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

// What fails while set. A count is the number of calls that still succeed
// before every later one fails; -1 fails none.
struct failing {
    long malloc_after = -1;
    long calloc_after = -1;
    long nothrow_new_after = -1;
    long archive_read_new_after = -1;
    bool directory_fsync = false; // fsync of a directory: EIO
    bool file_fsync = false;      // fsync of anything else: EIO
    bool syncfs = false;          // EIO
    bool file_write = false;      // write to a regular file: ENOSPC, as on a full disk
    bool getrandom = false;       // ENOSYS, as on a kernel without the call
    bool old_kernel = false;      // uname reports 5.4.0, whose syncfs reports no write-back error
};
failing now;

// True when the call that consumes one of after's successes must fail.
bool exhausted(long& after)
{
    if (after < 0)
        return false;
    if (after == 0)
        return true;
    --after;
    return false;
}

// Sets what fails for one scope.
class injected {
public:
    explicit injected(const failing& f) { now = f; }
    injected(const injected&) = delete;
    injected& operator=(const injected&) = delete;
    ~injected() { now = failing{}; }
};

} // namespace

extern "C" {
void* __real_malloc(std::size_t size);
void* __wrap_malloc(std::size_t size)
{
    if (exhausted(now.malloc_after)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

void* __real_calloc(std::size_t count, std::size_t size);
void* __wrap_calloc(std::size_t count, std::size_t size)
{
    if (exhausted(now.calloc_after)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}

ssize_t __real_write(int fd, const void* buffer, std::size_t n);
ssize_t __wrap_write(int fd, const void* buffer, std::size_t n)
{
    struct stat status{};
    if (now.file_write && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        errno = ENOSPC;
        return -1;
    }
    return __real_write(fd, buffer, n);
}

archive* __real_archive_read_new();
archive* __wrap_archive_read_new()
{
    return exhausted(now.archive_read_new_after) ? nullptr : __real_archive_read_new();
}

int __real_fsync(int fd);
int __wrap_fsync(int fd)
{
    struct stat status{};
    const bool directory = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    if (directory ? now.directory_fsync : now.file_fsync) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}

int __real_syncfs(int fd);
int __wrap_syncfs(int fd)
{
    if (now.syncfs) {
        errno = EIO;
        return -1;
    }
    return __real_syncfs(fd);
}

int __real_uname(struct utsname* names);
int __wrap_uname(struct utsname* names)
{
    const int result = __real_uname(names);
    if (result == 0 && now.old_kernel)
        std::strcpy(names->release, "5.4.0");
    return result;
}

ssize_t __real_getrandom(void* buffer, std::size_t n, unsigned flags);
ssize_t __wrap_getrandom(void* buffer, std::size_t n, unsigned flags)
{
    if (now.getrandom) {
        errno = ENOSYS;
        return -1;
    }
    return __real_getrandom(buffer, n, flags);
}
} // extern "C"

// The walks' header buffers come from the nothrow array form; the one it
// replaces (the C++ runtime's, or a sanitizer's) serves every other call.
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    using form = void* (*)(std::size_t, const std::nothrow_t&);
    static const auto next = reinterpret_cast<form>(dlsym(RTLD_NEXT, "_ZnamRKSt9nothrow_t"));
    if (exhausted(now.nothrow_new_after) || next == nullptr)
        return nullptr;
    return next(size, tag);
}

namespace {

using tree = std::map<std::string, std::string>;

// The driver's order in process: the envelope walk (which also records the
// RAR file checks), the 7-Zip audit, then extraction into a fresh staging.
struct outcome {
    fault judged = passed;        // the envelope walk or the audit
    refusal extracted = refusal::none;
    fault why = passed;           // the extraction's rule
    tree staged;
};

outcome run_in_process(const byte_vector& bytes, const failing& during_extraction = {})
{
    outcome result;
    scratch_dir scratch;
    write_file(scratch / "archive", bytes);
    const std::string staging = make_staging(scratch);
    unique_fd snapshot(open((scratch / "archive").c_str(), O_RDONLY | O_CLOEXEC));
    unique_fd staging_fd(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(snapshot.valid() && staging_fd.valid());
    forget_all();
    result.judged = check_envelope(snapshot.get(), bytes.size());
    if (!result.judged)
        return result;
    {
        // The kernel's answer is learnt when extraction is prepared, as the driver prepares it.
        injected failure(during_extraction);
        prepare_extraction();
        std::size_t files = 0;
        std::uint64_t total = 0;
        result.extracted
            = extract_archive(snapshot.get(), staging_fd.get(), bytes.size(), 0, files, total, result.why);
    }
    forget_all();
    prepare_extraction();
    result.staged = tree_of(staging);
    return result;
}

// Two directories with a file each, RAR4 and RAR5: entering the second lets
// the first directory's descriptor go, which syncs it where files are synced.
byte_vector two_directories_rar4()
{
    return rar4_archive().dir("d").file("d/a.txt", "abc").dir("e").file("e/b.txt", "xy").bytes();
}
byte_vector two_directories_rar5()
{
    return rar5_archive().dir("d").file("d/a.txt", "abc").dir("e").file("e/b.txt", "xy").bytes();
}
const tree two_directories_tree = {
    {"d", "d 0700"}, {"d/a.txt", "f 0600 abc"}, {"e", "d 0700"}, {"e/b.txt", "f 0600 xy"}};

struct sync_case {
    const char* name;
    failing failure;
    fault_rule rule;         // none: the passing twin
    refusal sentence;
    tree staged;             // what stands afterwards
    friend void PrintTo(const sync_case& row, std::ostream* out) { *out << row.name; }
};

failing old_kernel_with(bool directory_fsync, bool file_fsync)
{
    failing f;
    f.old_kernel = true;
    f.directory_fsync = directory_fsync;
    f.file_fsync = file_fsync;
    return f;
}

failing failing_syncfs()
{
    failing f;
    f.syncfs = true;
    return f;
}

const sync_case sync_cases[] = {
    {"one_sync_passes", {}, fault_rule::none, refusal::none, two_directories_tree},
    {"each_file_passes", old_kernel_with(false, false), fault_rule::none, refusal::none, two_directories_tree},
    // The one sync fails at the end, after every entry was made.
    {"one_sync_fails", failing_syncfs(), fault_rule::extract_sync, refusal::content, two_directories_tree},
    // The first file's fsync fails: nothing after it is made.
    {"file_fsync_fails", old_kernel_with(false, true), fault_rule::extract_sync, refusal::content,
     {{"d", "d 0700"}, {"d/a.txt", "f 0600 abc"}}},
    // The first directory's fsync, when the walk leaves it for the second:
    // refused there, before the second directory is made.
    {"directory_fsync_fails", old_kernel_with(true, false), fault_rule::extract_sync, refusal::content,
     {{"d", "d 0700"}, {"d/a.txt", "f 0600 abc"}}},
    // Where syncfs cannot report errors it is not what decides.
    {"old_kernel_ignores_syncfs", [] { failing f = failing_syncfs(); f.old_kernel = true; return f; }(),
     fault_rule::none, refusal::none, two_directories_tree},
};

class FailedSync : public ::testing::TestWithParam<sync_case> {};

// A write that fails (a full disk) is the content sentence at its entry,
// whichever way files are synced: nothing after it is made.
TEST(FailedWrite, IsTheDataRuleAtItsEntry)
{
    for (const bool old_kernel : {false, true}) {
        SCOPED_TRACE(old_kernel ? "each file" : "one sync");
        failing f;
        f.file_write = true;
        f.old_kernel = old_kernel;
        const outcome result = run_in_process(two_directories_rar4(), f);
        ASSERT_TRUE(result.judged);
        EXPECT_EQ(result.extracted, refusal::content);
        EXPECT_EQ(result.why.rule, fault_rule::extract_data);
        EXPECT_EQ(result.why.entry, 1u);
        EXPECT_EQ(result.staged, (tree{{"d", "d 0700"}, {"d/a.txt", "f 0600 "}}));
    }
}

TEST_P(FailedSync, IsTheContentSentenceBeforeAnyLaterEntry)
{
    const sync_case& c = GetParam();
    for (const auto& [format, bytes] : {std::pair{"rar4", two_directories_rar4()},
                                        std::pair{"rar5", two_directories_rar5()}}) {
        SCOPED_TRACE(format);
        const outcome result = run_in_process(bytes, c.failure);
        ASSERT_TRUE(result.judged);
        EXPECT_EQ(result.extracted, c.sentence);
        EXPECT_EQ(result.why.rule, c.rule);
        EXPECT_EQ(result.staged, c.staged);
    }
}

INSTANTIATE_TEST_SUITE_P(Durability, FailedSync, ::testing::ValuesIn(sync_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// Memory and the archive reader, where the walks and extraction allocate.
struct memory_case {
    const char* name;
    byte_vector (*archive)();
    failing failure;          // set for the whole run
    fault_rule rule;          // the rule that refuses; none for the twin
    friend void PrintTo(const memory_case& row, std::ostream* out) { *out << row.name; }
};

byte_vector rar4_tree() { return rar4_archive().dir("d").file("d/a.txt", "abc").bytes(); }
byte_vector rar5_tree() { return rar5_archive().dir("d").file("d/a.txt", "abc").bytes(); }
byte_vector seven_plain() { return read_file(fixture_path("plain_header.7z")); }
byte_vector seven_encoded() { return read_file(fixture_path("../../samples/sample.7z")); }

failing nothrow_new_fails()
{
    failing f;
    f.nothrow_new_after = 0;
    return f;
}
failing malloc_fails_after(long after)
{
    failing f;
    f.malloc_after = after;
    return f;
}
failing malloc_fails() { return malloc_fails_after(0); }
failing reader_fails(long after)
{
    failing f;
    f.archive_read_new_after = after;
    return f;
}

// The envelope walk, the 7-Zip audit and extraction in the driver's order,
// all under failure; the first fault is the run's.
fault judged_under(const byte_vector& bytes, const failing& failure)
{
    scratch_dir scratch;
    write_file(scratch / "archive", bytes);
    const std::string staging = make_staging(scratch);
    unique_fd snapshot(open((scratch / "archive").c_str(), O_RDONLY | O_CLOEXEC));
    unique_fd staging_fd(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(snapshot.valid() && staging_fd.valid());
    forget_all();
    fault why = passed;
    {
        injected failure_now(failure);
        why = check_envelope(snapshot.get(), bytes.size());
        std::uint64_t declared = 0;
        if (why && bytes[0] == '7')
            why = seven_metadata(snapshot.get(), declared);
        if (why) {
            std::size_t files = 0;
            std::uint64_t total = 0;
            static_cast<void>(
                extract_archive(snapshot.get(), staging_fd.get(), bytes.size(), declared, files, total, why));
        }
    }
    forget_all();
    return why;
}

const memory_case memory_cases[] = {
    {"rar4_passes", rar4_tree, {}, fault_rule::none},
    {"rar5_passes", rar5_tree, {}, fault_rule::none},
    {"seven_plain_passes", seven_plain, {}, fault_rule::none},
    {"seven_encoded_passes", seven_encoded, {}, fault_rule::none},
    {"rar4_header_buffer", rar4_tree, nothrow_new_fails(), fault_rule::rar4_memory},
    {"rar5_header_buffer", rar5_tree, nothrow_new_fails(), fault_rule::rar5_memory},
    {"seven_next_header_buffer", seven_plain, malloc_fails(), fault_rule::seven_memory},
    {"seven_decoding_reader", seven_encoded, reader_fails(0), fault_rule::seven_decode_reader},
    // After the next header's buffer: the synthetic header's, then the decoded header's.
    {"seven_synthetic_header_buffer", seven_encoded, malloc_fails_after(1), fault_rule::seven_memory},
    {"seven_decoded_header_buffer", seven_encoded, malloc_fails_after(2), fault_rule::seven_memory},
    {"extraction_reader_rar", rar4_tree, reader_fails(0), fault_rule::extract_reader_memory},
    // The header's decoding reader is made; the extraction's is not.
    {"extraction_reader_seven", seven_encoded, reader_fails(1), fault_rule::extract_reader_memory},
};

class FailedAllocation : public ::testing::TestWithParam<memory_case> {};

TEST_P(FailedAllocation, IsRefusedByItsRule)
{
#ifdef VELMORA_STATIC_LIBARCHIVE
    GTEST_SKIP() << "libarchive linked in allocates through the same wrapped malloc: the rows' counts would shift";
#endif
    const memory_case& c = GetParam();
    EXPECT_EQ(judged_under(c.archive(), c.failure).rule, c.rule);
}

INSTANTIATE_TEST_SUITE_P(Memory, FailedAllocation, ::testing::ValuesIn(memory_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// Reader threads whose readers cannot be made: each gives up before its
// first entry and the loop's own reader decodes every entry, so the run
// passes as with one reader. The header's decoding reader and the loop's
// are made first.
TEST(FailedAllocation, ReaderThreadsWithoutReadersLeaveTheEntriesToTheLoop)
{
#ifdef VELMORA_STATIC_LIBARCHIVE
    GTEST_SKIP() << "libarchive linked in allocates through the same wrapped malloc: the rows' counts would shift";
#endif
    const byte_vector bytes = read_file(fixture_path("lzma2_nonsolid.7z"));
    for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(threads);
        force_readers(threads);
        EXPECT_EQ(judged_under(bytes, reader_fails(2)).rule, fault_rule::none);
        // Without the loop's reader the run is refused as always.
        EXPECT_EQ(judged_under(bytes, reader_fails(1)).rule, fault_rule::extract_reader_memory);
    }
    force_readers(0);
}

// The registry's own allocations: its table (made at the first key after
// the registry was emptied) and each key's copy. Refused before anything is
// recorded, and the same path is taken once memory is back.
TEST(RegistryMemory, FailedAllocationRecordsNothing)
{
    struct memory_row {
        const char* name;
        const char* earlier; // recorded first, with nothing failing; null for none
        failing failure;
    };
    failing table_fails;
    table_fails.calloc_after = 0;
    for (const memory_row& r : {memory_row{"table", nullptr, table_fails}, memory_row{"key", "a", malloc_fails()}}) {
        SCOPED_TRACE(r.name);
        forget_all();
        if (r.earlier != nullptr) {
            ASSERT_TRUE(remember(r.earlier, false));
        }
        const std::size_t before = key_count;
        fault recorded = passed;
        {
            injected failure(r.failure);
            recorded = remember("b/c", false);
        }
        EXPECT_EQ(recorded.rule, fault_rule::registry_memory);
        EXPECT_EQ(key_count, before);
        EXPECT_TRUE(remember("b/c", false));
        EXPECT_EQ(key_count, before + 1);
    }
    forget_all();
}

// The hash's secret is drawn once per process, at the first path recorded
// unless the driver drew it before. In process it is refused by its own
// rule; the test runs only in a fresh copy of this program, where nothing
// has drawn it yet, which the next test starts (hence disabled here).
TEST(FreshProcess, DISABLED_FailedRandomSourceIsTheSeedRule)
{
    fault recorded = passed;
    {
        failing f;
        f.getrandom = true;
        injected failure(f);
        recorded = remember("a.txt", false);
    }
    EXPECT_EQ(recorded.rule, fault_rule::registry_seed);
    EXPECT_EQ(key_count, 0u);
    EXPECT_TRUE(remember("a.txt", false)) << "drawn once the source answers";
    EXPECT_EQ(key_count, 1u);
    forget_all();
}

TEST(RegistrySeed, FailedRandomSourceIsRefusedInAFreshProcess)
{
    const program_run run = run_program(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=FreshProcess.*"}, {});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

// System calls the helper makes before it reads the archive, refused to the
// real helper by a seccomp filter its parent set (inherited across exec):
// each ends the run before anything is staged, with its own answer; without
// the filter the same run succeeds.
struct refused_call {
    const char* name;
    long nr;                 // -1: nothing refused, the passing twin
    int argument_index;      // the argument matched, from 0; -1 for none
    std::uint32_t argument;
    int status;
    refusal sentence;        // on a refusal (status 2)
    friend void PrintTo(const refused_call& row, std::ostream* out) { *out << row.name; }
};

constexpr int host_gone_status = 3; // the parent could not be watched, or changed

const refused_call refused_calls[] = {
    {"nothing_refused", -1, -1, 0, 0, refusal::none},
    // The driver draws the registry's key before it confines itself.
    {"random_source", SYS_getrandom, -1, 0, 2, refusal::limits},
    // Reading and setting one of the resource limits (the file-size limit,
    // which a sanitizer's runtime does not ask for itself).
    {"resource_limits", SYS_prlimit64, 1, RLIMIT_FSIZE, 2, refusal::limits},
    // Dying with the host is the very first step.
    {"death_signal", SYS_prctl, 0, PR_SET_PDEATHSIG, host_gone_status, refusal::none},
};

class RefusedSystemCall : public ::testing::TestWithParam<refused_call> {};

TEST_P(RefusedSystemCall, EndsTheRunBeforeTheArchive)
{
    const refused_call& c = GetParam();
    scratch_dir scratch;
    write_file(scratch / "archive", rar4_tree());
    const std::string staging = make_staging(scratch);
    const int child = in_child([&] {
        if (c.nr >= 0 && !refuse_system_call(c.nr, EPERM, c.argument_index, c.argument))
            return 3;
        const helper_run run = run_extract(scratch / "archive", staging);
        const bool expected = run.status == c.status
            && (c.status == 0 ? run.err.empty() && !run.out.empty() && !tree_of(staging).empty()
                              : run.out.empty() && tree_of(staging).empty()
                                  && run.err == (c.status == 2 ? refusal_line(c.sentence) : std::string()));
        if (!expected)
            std::fprintf(stderr, "status %d, err: %s, out: %s", run.status, run.err.c_str(), run.out.c_str());
        return expected ? 0 : 1;
    });
    EXPECT_EQ(child, 0);
}

INSTANTIATE_TEST_SUITE_P(Driver, RefusedSystemCall, ::testing::ValuesIn(refused_calls),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
