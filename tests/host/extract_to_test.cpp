// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// extract_to and run_helper as a host program links them: the announcement
// that can still take the tree back, refusals that a full file system
// explains, and the progress samples of a running helper.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "builders/rar5_builder.h"
#include "common/unique_fd.h"
#include "host/answers.h"
#include "host/host.h"
#include "host/program.h"
#include "support/files.h"

namespace {

using velmora::reason;
using velmora::status;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

velmora::helper_options real_options()
{
    velmora::helper_options options;
    options.helper = real_helper();
    return options;
}

TEST(Announce, ComesWithTheTreeInPlaceAndAFailureTakesItBack)
{
    velmora::helper_options options = real_options();
    std::string destination; // of the run under way
    int calls = 0;
    std::map<std::string, std::string> seen;
    int answer = 0;
    options.announce = [&](const velmora::result& r) {
        ++calls;
        EXPECT_EQ(r.outcome, status::extracted);
        EXPECT_EQ(r.totals.entries, 6u);
        seen = tree_of(destination);
        // Nothing is left to remove but the work directory and its lock, so
        // an announced run cannot fail afterwards.
        const std::string parent = destination.substr(0, destination.rfind('/'));
        const std::vector<std::string> beside = names_in(parent);
        EXPECT_EQ(beside.size(), 2u);
        for (const std::string& name : beside) {
            if (name != "out") {
                EXPECT_EQ(names_in(parent + "/" + name), std::vector<std::string>{"lock"}) << name;
            }
        }
        return answer;
    };

    scratch_dir first;
    destination = first / "out";
    const velmora::result kept = velmora::extract_to(options, fixture_path("extract/nested.7z"), destination);
    EXPECT_EQ(kept.outcome, status::extracted) << kept.detail;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.size(), 6u) << "the tree is in place while it is announced";
    EXPECT_EQ(tree_of(destination), seen);
    EXPECT_EQ(names_in(first.path()), std::vector<std::string>{"out"});

    for (const int error : {EPIPE, ENOSPC}) {
        SCOPED_TRACE(error);
        scratch_dir lost;
        destination = lost / "out";
        answer = error;
        calls = 0;
        seen.clear();
        const velmora::result r = velmora::extract_to(options, fixture_path("extract/nested.7z"), destination);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen.size(), 6u);
        EXPECT_EQ(r.outcome, status::system_error);
        EXPECT_EQ(r.error, error);
        EXPECT_EQ(r.why, reason::none) << "a full output is not a full destination";
        EXPECT_EQ(r.detail, "cannot write the summary");
        EXPECT_TRUE(names_in(lost.path()).empty()) << "no tree, no work directory";
    }

    // Refusals are not announced.
    calls = 0;
    scratch_dir refused;
    destination = refused / "out";
    EXPECT_EQ(velmora::extract_to(options, fixture_path("extract/symlink.7z"), destination).outcome, status::refused);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(names_in(refused.path()).empty());
}

// A tmpfs of its own, so that the test can fill it; unmounted (lazily, in
// case a test left something open) when it goes.
class small_tmpfs {
public:
    small_tmpfs(std::uint64_t bytes, std::uint64_t inodes)
    {
        const std::string data = "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(inodes) + ",mode=0700";
        mounted_ = mount("velmora-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) == 0;
        error_ = errno;
    }
    ~small_tmpfs()
    {
        if (mounted_)
            umount2(dir_.path().c_str(), MNT_DETACH);
    }
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] int error() const { return error_; }
    [[nodiscard]] const std::string& path() const { return dir_.path(); }
    [[nodiscard]] std::string operator/(const std::string& name) const { return dir_ / name; }

    [[nodiscard]] struct statvfs space() const
    {
        struct statvfs s{};
        EXPECT_EQ(statvfs(path().c_str(), &s), 0);
        return s;
    }

    // Fills the file system with "filler" and gives back exactly bytes
    // (rounded up to whole blocks) of free space.
    void leave_bytes(std::uint64_t bytes)
    {
        const int fd = open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::vector<char> chunk(65'536, 'f');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        struct stat s{};
        ASSERT_EQ(fstat(fd, &s), 0);
        const std::uint64_t block = space().f_bsize;
        const std::uint64_t room = (bytes + block - 1) / block * block;
        ASSERT_GE(static_cast<std::uint64_t>(s.st_size), room);
        ASSERT_EQ(ftruncate(fd, s.st_size - static_cast<off_t>(room)), 0);
        close(fd);
        ASSERT_EQ(space().f_bavail * space().f_bsize, room);
    }

    // Uses up the inodes with empty files and gives back exactly count.
    void leave_inodes(std::uint64_t count)
    {
        ASSERT_EQ(mkdir((dir_ / "inodes").c_str(), 0700), 0);
        std::uint64_t made = 0;
        for (;; ++made) {
            const int fd = open((dir_ / ("inodes/" + std::to_string(made))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC);
                break;
            }
            close(fd);
        }
        ASSERT_GE(made, count);
        for (std::uint64_t i = 0; i < count; ++i)
            ASSERT_EQ(unlink((dir_ / ("inodes/" + std::to_string(made - 1 - i))).c_str()), 0);
        ASSERT_EQ(space().f_favail, count);
    }

private:
    scratch_dir dir_;
    bool mounted_ = false;
    int error_ = 0;
};

constexpr std::uint64_t tmpfs_bytes = 4 * 1'048'576;
constexpr std::uint64_t tmpfs_inodes = 64;
// The work directory, its lock, the snapshot and staging.
constexpr std::uint64_t host_inodes = 4;
// The mark in the lock file: one page of the tmpfs.
constexpr std::uint64_t lock_mark_bytes = 4096;

byte_vector one_big_file() { return rar5_archive().file("big.bin", std::string(262'144, 'b')).bytes(); }

byte_vector five_files()
{
    rar5_archive archive;
    for (int i = 0; i < 5; ++i)
        archive.file("f" + std::to_string(i), "x");
    return archive.bytes();
}

byte_vector lying_about_its_size()
{
    rar5_file_options options;
    options.unpacked_size = 10;
    return rar5_archive().file("a.txt", "abc", options).bytes();
}

byte_vector truncated_envelope()
{
    byte_vector bytes = one_big_file();
    bytes.resize(bytes.size() - 1);
    return bytes;
}

struct space_case {
    const char* name;
    std::function<byte_vector()> archive;
    std::function<void(small_tmpfs&, std::uint64_t archive_size)> fill; // null: leave the space as it is
    std::string key;
    std::string reason;
    int exit;
    // Open for writing meanwhile, so that it takes no lease and is copied
    // into the work directory on the full file system.
    bool copied = false;
    friend void PrintTo(const space_case& row, std::ostream* out) { *out << row.name; }
};

class FullFileSystem : public ::testing::TestWithParam<space_case> {};

TEST_P(FullFileSystem, IsALocalFailureNotARefusal)
{
    const space_case& c = GetParam();
    small_tmpfs fs(tmpfs_bytes, tmpfs_inodes);
    if (!fs.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(fs.error());
    scratch_dir inputs;
    const byte_vector archive = c.archive();
    write_file(inputs / "archive.rar", archive);
    if (c.fill)
        c.fill(fs, archive.size());
    ASSERT_FALSE(HasFatalFailure());
    const auto before = names_in(fs.path());
    const unique_fd writer(c.copied ? open((inputs / "archive.rar").c_str(), O_WRONLY | O_CLOEXEC) : -1);
    ASSERT_EQ(writer.valid(), c.copied);

    const program_run run = run_program({extract_program(), "--json", "--helper", real_helper(),
                                         inputs / "archive.rar", fs / "out"});
    EXPECT_EQ(run.status, c.exit) << run.out;
    EXPECT_EQ(run.err, "");
    const std::optional<flat_object> answer = parse_answer(run.out);
    ASSERT_TRUE(answer.has_value()) << run.out;
    EXPECT_EQ(answer->values.at("status"), c.key);
    EXPECT_EQ(answer->values.at("reason"), c.reason);
    EXPECT_EQ(answer->values.at("exit"), std::to_string(c.exit));
    if (c.exit == 0) {
        EXPECT_TRUE(tree_of(fs / "out").size() > 0);
    } else {
        EXPECT_EQ(names_in(fs.path()), before) << "nothing left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tmpfs, FullFileSystem,
    ::testing::Values(
        // Room for a quarter of the file the leased archive holds.
        space_case{"no_blocks_while_writing", one_big_file,
                   [](small_tmpfs& fs, std::uint64_t size) { fs.leave_bytes(size / 4 + 65'536); }, "system_error",
                   "no_space", 1},
        // Room for the snapshot's copy and a quarter of the file it holds.
        space_case{"no_blocks_while_writing_after_a_copy", one_big_file,
                   [](small_tmpfs& fs, std::uint64_t size) { fs.leave_bytes(size + 65'536); }, "system_error",
                   "no_space", 1, true},
        // Inodes for the host's three and two of the five files.
        space_case{"no_inodes_while_creating", five_files,
                   [](small_tmpfs& fs, std::uint64_t) { fs.leave_inodes(host_inodes + 2); }, "system_error",
                   "no_space", 1},
        // The snapshot itself does not fit: the host's own copy fails.
        space_case{"no_room_for_the_snapshot", one_big_file,
                   [](small_tmpfs& fs, std::uint64_t size) { fs.leave_bytes(size / 2); }, "system_error",
                   "no_space", 1, true},
        // The passing twins: the same archives with room to spare.
        space_case{"blocks_to_spare", one_big_file,
                   [](small_tmpfs& fs, std::uint64_t size) { fs.leave_bytes(2 * size + 65'536); }, "extracted",
                   "none", 0},
        space_case{"blocks_to_spare_after_a_copy", one_big_file,
                   [](small_tmpfs& fs, std::uint64_t size) { fs.leave_bytes(2 * size + 65'536); }, "extracted",
                   "none", 0, true},
        space_case{"inodes_to_spare", five_files,
                   [](small_tmpfs& fs, std::uint64_t) { fs.leave_inodes(host_inodes + 5); }, "extracted", "none", 0},
        // A content refusal with room left is the archive's.
        space_case{"corrupt_content_with_room", lying_about_its_size, nullptr, "refused", "content", 2},
        // A full disk explains only the sentences a write or a creation
        // gives: here the lock's mark and the snapshot took the last blocks
        // and the envelope is still the archive's fault.
        space_case{"other_refusal_on_a_full_disk", truncated_envelope,
                   [](small_tmpfs& fs, std::uint64_t size) { fs.leave_bytes(size + lock_mark_bytes); }, "refused",
                   "envelope", 2, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(FullFileSystem, TheLibraryResultSaysNoSpace)
{
    small_tmpfs fs(tmpfs_bytes, tmpfs_inodes);
    if (!fs.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(fs.error());
    scratch_dir inputs;
    const byte_vector archive = one_big_file();
    write_file(inputs / "archive.rar", archive);
    fs.leave_bytes(archive.size() / 4 + 65'536);
    ASSERT_FALSE(HasFatalFailure());

    const velmora::result r = velmora::extract_to(real_options(), inputs / "archive.rar", fs / "out");
    EXPECT_EQ(r.outcome, status::system_error);
    EXPECT_EQ(r.why, reason::no_space);
    EXPECT_EQ(r.error, ENOSPC);
    EXPECT_EQ(r.sentence, velmora::sentence_of(reason::content)) << "what the helper said is kept";
    EXPECT_EQ(r.detail, "no free blocks left on the destination's file system");
    EXPECT_EQ(names_in(fs.path()), std::vector<std::string>{"filler"});
}

// The stand-in reads its snapshot in four quarters with pauses between.
std::string slow_script(std::size_t size)
{
    std::string text = "slow " + std::string(size, 's');
    return text + "\n";
}

TEST(Progress, SamplesFollowTheHelpersDescriptorAndWrites)
{
    scratch_dir dir;
    const std::string contents = slow_script(100'000);
    write_file(dir / "snapshot", bytes_of(contents));
    const std::string staging = make_staging(dir);
    const std::uint64_t size = contents.size();
    const std::uint64_t quarter = (size + 3) / 4;

    struct sample {
        std::chrono::steady_clock::time_point at;
        velmora::progress seen;
    };
    std::vector<sample> samples;
    velmora::helper_options options;
    options.helper = fake_helper();
    options.on_progress = [&](const velmora::progress& p) { samples.push_back({std::chrono::steady_clock::now(), p}); };
    const auto started = std::chrono::steady_clock::now();
    const velmora::result r = velmora::run_helper(options, dir / "snapshot", staging);
    ASSERT_EQ(r.outcome, status::extracted) << r.detail;
    EXPECT_EQ(r.totals.bytes, size);

    ASSERT_GE(samples.size(), 2u) << "the stand-in runs for over a second";
    EXPECT_GE(samples.front().at - started, options.progress_interval);
    std::uint64_t most_read = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const velmora::progress& p = samples[i].seen;
        SCOPED_TRACE(i);
        EXPECT_EQ(p.archive_size, size);
        EXPECT_TRUE(p.archive_read % quarter == 0 || p.archive_read == size) << p.archive_read;
        EXPECT_LE(p.archive_read, size);
        EXPECT_LE(p.bytes_written, size + 1'024) << "the copy and nothing much else";
        if (i > 0) {
            EXPECT_GE(p.archive_read, samples[i - 1].seen.archive_read);
            EXPECT_GE(p.bytes_written, samples[i - 1].seen.bytes_written);
            EXPECT_GE(samples[i].at - samples[i - 1].at, options.progress_interval) << "at most one per interval";
        }
        most_read = std::max(most_read, p.archive_read);
    }
    EXPECT_GT(most_read, 0u);
    EXPECT_GT(samples.back().seen.bytes_written, 0u);
}

TEST(Progress, NoCallbackNoSamplesAndAQuickHelperNone)
{
    // A helper that answers at once is never sampled: the first sample waits
    // one interval.
    scratch_dir dir;
    write_file(dir / "snapshot", bytes_of(std::string("exit 0\n{\"version\":1,\"entries\":0,\"files\":0,\"bytes\":0}\n") + '\0'));
    const std::string staging = make_staging(dir);
    int calls = 0;
    velmora::helper_options options;
    options.helper = fake_helper();
    options.progress_interval = std::chrono::seconds(5);
    options.on_progress = [&](const velmora::progress&) { ++calls; };
    EXPECT_EQ(velmora::run_helper(options, dir / "snapshot", staging).outcome, status::extracted);
    EXPECT_EQ(calls, 0);
}

int subreaper_setting()
{
    int setting = -1;
    EXPECT_EQ(prctl(PR_GET_CHILD_SUBREAPER, &setting, 0, 0, 0), 0);
    return setting;
}

// extract_to is a child subreaper while the helper runs, and leaves the
// caller's setting as it found it, whatever the outcome.
TEST(Subreaper, IsTheCallersAgainWhenTheRunReturns)
{
    struct row {
        const char* name;
        const char* fixture;
        status expected;
    };
    const row rows[] = {
        {"extracted", "extract/nested.7z", status::extracted},
        {"refused", "extract/symlink.7z", status::refused},
    };
    for (const int before : {0, 1}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (before != 0 ? ", already a subreaper" : ""));
            ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, before, 0, 0, 0), 0);
            velmora::helper_options options = real_options();
            int during = -1;
            options.announce = [&during](const velmora::result&) {
                during = subreaper_setting();
                return 0;
            };
            scratch_dir scratch;
            const velmora::result result = velmora::extract_to(options, fixture_path(r.fixture), scratch / "out");
            EXPECT_EQ(result.outcome, r.expected) << result.detail;
            if (r.expected == status::extracted) {
                EXPECT_EQ(during, 1) << "a subreaper while the tree is put in place";
            }
            EXPECT_EQ(subreaper_setting(), before);
        }
    }
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
}

// Runs that overlap on two threads: the one that began first and ends
// first leaves the setting to the one still under way, and the last to end
// gives the caller's back.
TEST(Subreaper, OverlappingRunsKeepItUntilTheLastEnds)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0);
    scratch_dir scratch;
    write_file(scratch / "script", bytes_of("slow " + std::string(20'000, 's') + "\n" + std::string(1, '\0')));

    std::mutex mutex;
    std::condition_variable changed;
    bool second_running = false;
    bool checked = false;
    velmora::helper_options second = real_options();
    second.helper = fake_helper();
    second.progress_interval = std::chrono::milliseconds(20);
    second.on_progress = [&](const velmora::progress&) {
        const std::lock_guard<std::mutex> lock(mutex);
        second_running = true;
        changed.notify_all();
    };
    second.announce = [&](const velmora::result&) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return checked; });
        return 0;
    };
    status second_outcome = status::system_error;
    std::thread thread;

    velmora::helper_options first = real_options();
    first.announce = [&](const velmora::result&) {
        thread = std::thread([&] {
            second_outcome = velmora::extract_to(second, scratch / "script", scratch / "second").outcome;
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return second_running; });
        return 0;
    };
    const velmora::result result = velmora::extract_to(first, fixture_path("extract/nested.7z"), scratch / "first");
    EXPECT_EQ(result.outcome, status::extracted) << result.detail;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(second_running);
        EXPECT_EQ(subreaper_setting(), 1) << "the second run is still under way";
        checked = true;
        changed.notify_all();
    }
    thread.join();
    EXPECT_EQ(second_outcome, status::extracted);
    EXPECT_EQ(subreaper_setting(), 0);
}

} // namespace
