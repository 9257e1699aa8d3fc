// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// What velmora-extract tells a person, and how ARCHIVE is admitted: the
// summary sentence's counts and sizes, the causes of an input refusal, a
// name from the command line as shown, the admission of each kind of file
// with and without following a link or taking "-" for standard input, and
// standard input copied within the snapshot limit. Then extract_to with
// the library's defaults and with each option.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "host/archive_input.h"
#include "host/host.h"
#include "host/program.h"
#include "support/child.h"
#include "support/failing_call.h"
#include "support/files.h"

namespace {

using velmora::archive_admission;
using kind = velmora::archive_admission::kind;

// The three numbers of a row are entries, files and bytes, in that order, so {3, 2, 8} has to read
// "3 entries (2 files, 8 bytes)". Only a count of exactly 1 takes the singular: 0 files and 0
// bytes are plural.
TEST(SummarySentence, CountsInTheirNumberAndASizeForPeople)
{
    struct row {
        velmora::summary totals;
        std::string sentence;
    };
    // The sizes sit on the edges between units. 1,023 is still given in bytes and 1,024 is the
    // first in KiB; 204,288 / 1,024 gives 199.5. 1,048,575 is one byte short of a MiB, and to one
    // decimal it would come out as 1024.0 KiB, so the unit has to move up after rounding, to 1.0
    // MiB.
    const std::vector<row> rows = {
        {{1, 1, 204'288}, "Extracted 1 entry (1 file, 199.5 KiB) into /d"},
        {{3, 2, 8}, "Extracted 3 entries (2 files, 8 bytes) into /d"},
        {{1, 0, 0}, "Extracted 1 entry (0 files, 0 bytes) into /d"},
        {{2, 1, 1}, "Extracted 2 entries (1 file, 1 byte) into /d"},
        {{1'204, 1'000, 1'023}, "Extracted 1,204 entries (1,000 files, 1,023 bytes) into /d"},
        {{1, 1, 1'024}, "Extracted 1 entry (1 file, 1.0 KiB) into /d"},
        {{1, 1, 1'048'575}, "Extracted 1 entry (1 file, 1.0 MiB) into /d"},
        {{1, 1, 1'048'576}, "Extracted 1 entry (1 file, 1.0 MiB) into /d"},
        {{1, 1, 134'217'728}, "Extracted 1 entry (1 file, 128.0 MiB) into /d"},
        {{10'000, 9'999, 536'870'912}, "Extracted 10,000 entries (9,999 files, 512.0 MiB) into /d"},
        {{1, 1, 1'073'741'824}, "Extracted 1 entry (1 file, 1.0 GiB) into /d"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.sentence);
        EXPECT_EQ(velmora::summary_sentence(r.totals, "/d"), r.sentence);
    }
}

TEST(InputCause, SizesOutsideTheLimitSayWhich)
{
    struct row {
        std::uint64_t size;
        bool from_input;
        std::string cause;
    };
    // An empty cause means that the size is admitted, and the limit itself still is. A file's
    // exact size is known, so its cause gives it; for standard input the sentence says just "more
    // than", as the copy stops one byte past the limit. The tenths are rounded up: 268,435,457
    // bytes read 256.1 MiB, not the 256.0 that would look like the limit, and 314,572,800 is
    // exactly 300.0 while one byte more gives 300.1.
    const std::vector<row> rows = {
        {0, false, "the archive is empty (0 bytes)"},
        {0, true, "standard input is empty (0 bytes)"},
        {1, false, ""},
        {velmora::max_archive_size, false, ""},
        {velmora::max_archive_size, true, ""},
        {velmora::max_archive_size + 1, false,
         "the archive is larger than 256 MiB (268,435,456 bytes): 256.1 MiB (268,435,457 bytes)"},
        {velmora::max_archive_size + 1, true, "standard input holds more than 256 MiB (268,435,456 bytes)"},
        {314'572'800, false, "the archive is larger than 256 MiB (268,435,456 bytes): 300.0 MiB (314,572,800 bytes)"},
        {314'572'801, false, "the archive is larger than 256 MiB (268,435,456 bytes): 300.1 MiB (314,572,801 bytes)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + (r.from_input ? " from standard input" : ""));
        EXPECT_EQ(velmora::size_cause(r.size, r.from_input), r.cause);
    }
}

TEST(ShownName, WhatCouldSteerATerminalIsEscaped)
{
    struct row {
        std::string name;
        std::string shown;
    };
    const std::vector<row> rows = {
        {"plain.7z", "plain.7z"},
        {"caf\xC3\xA9.7z", "caf\xC3\xA9.7z"},
        {"a\\b", "a\\\\b"},
        {"\x1B]0;owned\x07.7z", "\\u001B]0;owned\\u0007.7z"},
        {"\xE2\x80\xAE" "exe.7z", "\\u202Eexe.7z"},
        {"bad\xFF.7z", "bad\\xFF.7z"},
        {"line\nbreak", "line\\u000Abreak"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.shown);
        EXPECT_EQ(velmora::shown_name(r.name), r.shown);
    }
}

// One admission and the answer expected of it. The operand is made by a plain function pointer, so
// a row can use a named function or a lambda without captures, and it is called with the scratch
// directory of its own turn of the loop.
struct admission_row {
    const char* name;
    std::string (*make)(const scratch_dir&); // the ARCHIVE operand
    bool follow_link;
    bool dash_is_input;
    kind outcome;
    std::string cause; // for kind::refused
};

std::string archive_file(const scratch_dir& s)
{
    // A copy in the scratch directory, so the tests can link to it without touching the shared
    // sample.
    write_file(s / "a.7z", read_file(fixture_path("../../samples/sample.7z")));
    return s / "a.7z";
}

std::string link_to_archive(const scratch_dir& s)
{
    // The archive is written by the inner call before the link is made, so the link is not
    // dangling. The check is an EXPECT because GoogleTest's ASSERT macros return without a value
    // and cannot be used in a function that returns a string.
    EXPECT_EQ(symlink(archive_file(s).c_str(), (s / "link").c_str()), 0);
    return s / "link";
}

TEST(AdmitArchive, EachKindOfFileWithAndWithoutTheOptions)
{
    // Two ways of not being admitted are kept apart. A refusal is a decision about what the file
    // is and carries a cause; a failure is a system error, with an error number and an empty
    // cause. That is why a missing file and a followed link to nothing are failures, but a
    // directory is a refusal. The FIFO and device rows turn both options on, to show that neither
    // option lets those kinds in.
    const std::vector<admission_row> rows = {
        {"regular", archive_file, false, false, kind::file, ""},
        {"link_refused_by_default", link_to_archive, false, false, kind::refused,
         "the archive is a symbolic link, which is not followed"},
        {"link_followed", link_to_archive, true, false, kind::file, ""},
        {"link_to_directory_followed",
         [](const scratch_dir& s) {
             EXPECT_EQ(symlink(s.path().c_str(), (s / "link").c_str()), 0);
             return s / "link";
         },
         true, false, kind::refused, "the archive is a directory"},
        {"dangling_link_followed",
         [](const scratch_dir& s) {
             // The target is never created, so following the link ends in the error of the missing
             // file.
             EXPECT_EQ(symlink((s / "gone").c_str(), (s / "link").c_str()), 0);
             return s / "link";
         },
         true, false, kind::failed, ""},
        {"directory", [](const scratch_dir& s) { return s.path(); }, false, false, kind::refused,
         "the archive is a directory"},
        {"fifo",
         [](const scratch_dir& s) {
             // Nothing has this FIFO open for writing. A plain blocking open for reading would
             // wait for a writer, so an admission that opened it that way would hang here.
             EXPECT_EQ(mkfifo((s / "fifo").c_str(), 0600), 0);
             return s / "fifo";
         },
         true, true, kind::refused, "the archive is a FIFO"},
        {"device", [](const scratch_dir&) { return std::string("/dev/null"); }, true, true, kind::refused,
         "the archive is a device"},
        {"empty",
         [](const scratch_dir& s) {
             write_file(s / "empty", {});
             return s / "empty";
         },
         false, false, kind::refused, "the archive is empty (0 bytes)"},
        {"missing", [](const scratch_dir& s) { return s / "missing"; }, true, true, kind::failed, ""},
        {"dash_as_a_file_by_default",
         [](const scratch_dir&) { return std::string("-"); }, false, false, kind::failed, ""},
        {"dash_as_standard_input", [](const scratch_dir&) { return std::string("-"); }, false, true,
         kind::standard_input, ""},
    };
    // The scratch directory is new in each turn: several rows create the same name, "link", and a
    // second symlink under it in one directory would fail.
    for (const admission_row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir s;
        const std::string operand = r.make(s);
        const archive_admission a = velmora::admit_archive(operand, r.follow_link, r.dash_is_input);
        EXPECT_EQ(a.outcome, r.outcome);
        EXPECT_EQ(a.cause, r.cause);
        // A descriptor comes back exactly with the two admitted outcomes, so a caller may read
        // from the source after these and has nothing to read from after a refusal or a failure.
        EXPECT_EQ(a.source.valid(), r.outcome == kind::file || r.outcome == kind::standard_input);
        if (r.outcome == kind::file) {
            EXPECT_EQ(a.size, read_file(fixture_path("../../samples/sample.7z")).size());
        }
        if (r.outcome == kind::failed) {
            EXPECT_NE(a.error, 0);
        }
    }
}

// A regular file replaced by a final link or a socket between its
// examination and its open: the open's answer (ELOOP, ENXIO, given here by a
// filter) is the refusal of that kind, not a failure to open.
TEST(AdmitArchive, AFileReplacedBeforeItsOpenIsRefusedForWhatItBecame)
{
    struct row {
        const char* name;
        int error;
        const char* cause;
    };
    const row rows[] = {
        {"became_a_link", ELOOP, "the archive is a symbolic link, which is not followed"},
        {"became_a_socket", ENXIO, "the archive is a socket"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir s;
        const std::string archive = archive_file(s);
        const std::string cause_path = s / "cause";
        // The system call filter is set up in a child process, so that this process can go on
        // opening files for the later rows and tests. The child's exit status tells the cases
        // apart: 3 when the filter could not be set, 1 for a wrong outcome, 0 for the expected
        // one.
        const int child = in_child([&] {
            // The filter looks at argument 2 of openat, counted from zero, which is the flags. It
            // answers with the error for this combination of flags, so the archive's open has to
            // use exactly these. If the flags of that open change, this value has to change with
            // them, or the open succeeds and the child returns 1.
            if (!refuse_system_call(SYS_openat, r.error, 2,
                                    static_cast<std::uint32_t>(O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW)))
                return 3;
            const archive_admission a = velmora::admit_archive(archive, false, false);
            // The cause goes back to the parent through a file, as the child's memory is not
            // shared. This open has to create a file for writing, so its flags differ and the
            // filter lets it through.
            write_file(cause_path, {a.cause.begin(), a.cause.end()});
            return a.outcome == kind::refused && !a.source.valid() ? 0 : 1;
        });
        EXPECT_EQ(child, 0);
        EXPECT_EQ(read_text(cause_path), r.cause);
    }
}

// A standard input that cannot be read (here a directory, whose reads fail
// with EISDIR) is a failure with the read's error.
TEST(CopyStreamSnapshot, AFailedReadIsAFailureWithItsError)
{
    scratch_dir s;
    // The same directory is opened twice for two roles: as the source, where the open succeeds and
    // the first read fails, and as the place where the snapshot is to be made.
    const int source = open(s.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int directory = open(s.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    ASSERT_GE(directory, 0);
    std::uint64_t size = 0;
    EXPECT_FALSE(velmora::copy_stream_snapshot(source, directory, "snapshot", size));
    // Looked at before the two closes, which could change errno. The copy has to keep the read's
    // error through whatever it does after the failure.
    EXPECT_EQ(errno, EISDIR);
    close(directory);
    close(source);
}

// A copy whose writes fail is a failure with the write's error.
TEST(CopyStreamSnapshot, AFailedWriteIsAFailureWithItsError)
{
    scratch_dir s;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "bytes", 5), 5);
    // With the write end closed the source has an end, so the five bytes are followed by end of
    // file and not by a wait for more.
    close(ends[1]);
    const int directory = open(s.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    const int child = in_child([&] {
        // Here write itself is refused in the child, so the result can come back just as the exit
        // status and not through a file as in the open test above. Both the false return and the
        // error number have to be right for a 0.
        if (!refuse_system_call(SYS_write, ENOSPC))
            return 3;
        std::uint64_t size = 0;
        return !velmora::copy_stream_snapshot(ends[0], directory, "snapshot", size) && errno == ENOSPC ? 0 : 1;
    });
    EXPECT_EQ(child, 0);
    close(directory);
    close(ends[0]);
}

// Standard input is copied to its end, or one byte past the limit.
TEST(CopyStreamSnapshot, CopiesToTheEndOrOneBytePastTheLimit)
{
    struct row {
        const char* name;
        const char* source;     // a path to read, or null for a pipe of `bytes`
        std::string bytes;
        std::uint64_t copied;
    };
    // /dev/zero never ends, so the copy has to stop by itself, at 268,435,457 bytes. The one byte
    // past the limit is what lets a caller tell an input of exactly the limit, which size_cause
    // admits, from a longer one. This row writes a snapshot of that size into the scratch
    // directory.
    const std::vector<row> rows = {
        {"pipe", nullptr, "seven bytes", 11},
        {"empty_pipe", nullptr, "", 0},
        {"endless", "/dev/zero", "", velmora::max_archive_size + 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir s;
        int source = -1;
        if (r.source != nullptr) {
            source = open(r.source, O_RDONLY | O_CLOEXEC);
        } else {
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            // Written before there is a reader: the few bytes fit in the pipe's buffer, so the
            // write does not block. For the empty row it writes nothing and returns 0.
            ASSERT_EQ(write(ends[1], r.bytes.data(), r.bytes.size()), static_cast<ssize_t>(r.bytes.size()));
            // Without this close the copy would wait for more input and never see the end.
            close(ends[1]);
            source = ends[0];
        }
        ASSERT_GE(source, 0);
        const int directory = open(s.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(directory, 0);
        std::uint64_t size = 0;
        EXPECT_TRUE(velmora::copy_stream_snapshot(source, directory, "snapshot", size));
        EXPECT_EQ(size, r.copied);
        struct stat status{};
        ASSERT_EQ(stat((s / "snapshot").c_str(), &status), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), r.copied);
        // The mask takes in the set-id and sticky bits as well as the permissions, so the snapshot
        // has to be readable and writable by its owner and nothing else.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        if (r.source == nullptr) {
            EXPECT_EQ(read_file(s / "snapshot"), std::vector<std::uint8_t>(r.bytes.begin(), r.bytes.end()));
        }
        // Exclusive: a second copy under the same name fails.
        EXPECT_FALSE(velmora::copy_stream_snapshot(source, directory, "snapshot", size));
        EXPECT_EQ(errno, EEXIST);
        close(directory);
        close(source);
    }
}

// The library keeps its documented defaults: a link and "-" are refused or
// taken as a file name, unless the options say otherwise.
TEST(ExtractTo, LinkAndDashOnlyWithTheirOptions)
{
    struct row {
        const char* name;
        bool link; // ARCHIVE a link to the sample, else "-" (standard input is the sample)
        bool option;
        velmora::status outcome;
        velmora::reason why;
    };
    // An option that is off gives two different answers. The link is refused as input, with a
    // reason, while "-" is looked up as a file name and not found, which is a system error without
    // a reason.
    const std::vector<row> rows = {
        {"link_by_default", true, false, velmora::status::refused, velmora::reason::input},
        {"link_followed", true, true, velmora::status::extracted, velmora::reason::none},
        {"dash_by_default", false, false, velmora::status::system_error, velmora::reason::none},
        {"dash_as_standard_input", false, true, velmora::status::extracted, velmora::reason::none},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir s;
        velmora::helper_options options;
        options.helper = real_helper();
        options.explain = true;
        // An option is turned on just in the row whose operand it concerns, so a success cannot
        // come from the other one.
        options.follow_archive_link = r.link && r.option;
        options.dash_is_standard_input = !r.link && r.option;
        std::string archive = "-";
        int saved_input = -1;
        if (r.link) {
            archive = link_to_archive(s);
        } else {
            // This process's standard input becomes the sample for the call;
            // "-" as a file name is looked up in the current directory, where
            // no such file is.
            saved_input = dup(STDIN_FILENO);
            const int sample = open(fixture_path("../../samples/sample.7z").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(sample, 0);
            ASSERT_EQ(dup2(sample, STDIN_FILENO), STDIN_FILENO);
            close(sample);
            // A precondition of dash_by_default: a file named "-" in the current directory would
            // be found and the expected system error would not come.
            ASSERT_NE(access("-", F_OK), 0);
        }
        const velmora::result result = velmora::extract_to(options, archive, s / "out");
        // Standard input is put back before the results are checked, so the next row and the later
        // tests start with the original one.
        if (saved_input >= 0) {
            dup2(saved_input, STDIN_FILENO);
            close(saved_input);
        }
        EXPECT_EQ(result.outcome, r.outcome) << result.detail;
        EXPECT_EQ(result.why, r.why);
        if (r.outcome == velmora::status::extracted) {
            EXPECT_EQ(result.totals.entries, 3u);
        }
        // Compared as a std::string, since == on two char pointers would compare addresses and not
        // the text.
        if (r.name == std::string("link_by_default")) {
            EXPECT_EQ(result.explanation, "the archive is a symbolic link, which is not followed");
        }
    }
}

} // namespace
