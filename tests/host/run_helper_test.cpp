// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// run_helper against a stand-in helper that gives every kind of answer,
// well-formed or not, and against the real helper.

#include <gtest/gtest.h>

#include <algorithm>
#include <sched.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <ostream>
#include <string>
#include <sys/stat.h>

#include "host/host.h"
#include "host/host_internal.h"
#include "host/program.h"
#include "support/child.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sentences.h"

namespace {

using velmora::reason;
using velmora::status;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The stand-in's snapshot: a command line, standard output, NUL, standard error.
std::string script(const std::string& command, const std::string& out = "", const std::string& err = "")
{
    // The NUL is built as a one-character string because the literal "\0" would convert to an
    // empty one. For example, script("exit 2", "", "x\n") gives "exit 2", a newline, the NUL, then
    // "x" and a newline.
    return command + "\n" + out + std::string(1, '\0') + err;
}

// Each call gets its own scratch directory, holding the snapshot and the staging directory, which
// lives until the result has been made. The 60 second default only bounds a run that goes wrong;
// tests that expect a timeout pass a shorter deadline.
velmora::result run_fake(const std::string& snapshot_contents, std::chrono::milliseconds deadline = std::chrono::seconds(60))
{
    scratch_dir dir;
    write_file(dir / "snapshot", bytes_of(snapshot_contents));
    chmod((dir / "snapshot").c_str(), 0600);
    const std::string staging = make_staging(dir);
    velmora::helper_options options;
    options.helper = fake_helper();
    options.deadline = deadline;
    return velmora::run_helper(options, dir / "snapshot", staging);
}

// The line ends in its newline, so doubling the string gives two complete summaries.
// TheSummaryIsReturned checks for these same numbers: 3, 2 and 8.
const std::string summary = "{\"version\":1,\"entries\":3,\"files\":2,\"bytes\":8}\n";
// Held without a newline, as the result returns it; rows that need a complete line append one.
const std::string sentence = refusal_sentence(refusal::path);

// One scripted answer and the judgement expected of it. The signal is 0 unless a signal ended the
// helper, and the reason is none unless the outcome is a refusal.
struct answer_case {
    const char* name;
    std::string script;
    status outcome;
    reason why;
    int signal;
    // Lets GoogleTest show a failing row by its name instead of dumping the members' bytes.
    friend void PrintTo(const answer_case& row, std::ostream* out) { *out << row.name; }
};

// A suite of its own, since GoogleTest wants the tests of one suite to share one fixture class and
// the RunHelper tests use the plain one.
class HelperAnswer : public ::testing::TestWithParam<answer_case> {};

TEST_P(HelperAnswer, IsJudgedByTheProtocol)
{
    const answer_case& c = GetParam();
    // Half a second keeps the two hanging rows short, but it is also the time in which the other
    // rows must have answered.
    const velmora::result r = run_fake(c.script, std::chrono::milliseconds(500));
    // Compared by name so that a mismatch reads as words rather than as enum numbers.
    EXPECT_EQ(velmora::status_name(r.outcome), std::string(velmora::status_name(c.outcome))) << r.detail;
    EXPECT_EQ(r.why, c.why);
    EXPECT_EQ(r.signal, c.signal);
    // Rows refused for a known reason all script the same sentence, so one comparison serves them.
    // A row with another known reason would need its own expected text here.
    if (c.outcome == status::refused && c.why != reason::unknown) {
        EXPECT_EQ(r.sentence, sentence);
    }
}

// Status 0 counts only with exactly one well-formed summary on standard output and nothing on
// standard error; status 2 only with exactly one newline-terminated line on standard error and
// nothing on standard output. An unrecognised line with status 2 is still a refusal, with reason
// unknown. A signal outweighs what was written before it: "segfault" prints a valid summary and is
// still a crash. The row names become test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, HelperAnswer,
    ::testing::Values(
        answer_case{"summary", script("exit 0", summary), status::extracted, reason::none, 0},
        answer_case{"summary_and_stderr", script("exit 0", summary, "note\n"), status::protocol_error, reason::none, 0},
        answer_case{"two_summaries", script("exit 0", summary + summary), status::protocol_error, reason::none, 0},
        answer_case{"status_0_silent", script("exit 0"), status::protocol_error, reason::none, 0},
        answer_case{"malformed_summary", script("exit 0", "{\"version\":1}\n"), status::protocol_error, reason::none, 0},
        answer_case{"sentence", script("exit 2", "", sentence + "\n"), status::refused, reason::path, 0},
        answer_case{"unknown_sentence", script("exit 2", "", "Something else.\n"), status::refused, reason::unknown, 0},
        answer_case{"sentence_without_newline", script("exit 2", "", sentence), status::protocol_error, reason::none, 0},
        answer_case{"two_sentences", script("exit 2", "", sentence + "\n" + sentence + "\n"), status::protocol_error,
                    reason::none, 0},
        answer_case{"sentence_and_stdout", script("exit 2", summary, sentence + "\n"), status::protocol_error,
                    reason::none, 0},
        answer_case{"status_2_silent", script("exit 2"), status::protocol_error, reason::none, 0},
        answer_case{"status_1", script("exit 1", "", sentence + "\n"), status::protocol_error, reason::none, 0},
        answer_case{"status_0_sentence_on_stdout", script("exit 0", sentence + "\n"), status::protocol_error,
                    reason::none, 0},
        answer_case{"cpu_limit", script("signal 24"), status::resource_limit, reason::none, SIGXCPU},
        answer_case{"file_size_limit", script("signal 25", summary), status::resource_limit, reason::none, SIGXFSZ},
        // A SIGKILL long before the CPU limit is no limit of the helper's.
        answer_case{"killed", script("signal 9"), status::crashed, reason::none, SIGKILL},
        answer_case{"segfault", script("signal 11", summary), status::crashed, reason::none, SIGSEGV},
        answer_case{"abort", script("signal 6"), status::crashed, reason::none, SIGABRT},
        answer_case{"bad_system_call", script("signal 31"), status::crashed, reason::none, SIGSYS},
        answer_case{"flood", script("flood"), status::protocol_error, reason::none, 0},
        answer_case{"hang", script("hang", summary), status::timed_out, reason::none, 0},
        answer_case{"streams_closed_then_hang", script("mute-hang"), status::timed_out, reason::none, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RunHelper, OnlyTheHelpersOwnLimitsAreResourceLimits)
{
    using std::chrono::milliseconds;
    // The rows are offsets from the limit, so they follow it when it changes. They need it to stay
    // above 2001 ms, or the row with no CPU time would no longer lie outside the margin.
    const milliseconds limit = velmora::helper_cpu_limit;
    struct row {
        int signal;
        milliseconds cpu;
        status outcome;
    };
    // SIGXCPU and SIGXFSZ are limits whatever the CPU time. SIGKILL is one from 2000 ms below the
    // limit upwards, that value included: 2000 ms short is a limit, 2001 ms short a crash. Other
    // signals are crashes even when the limit has been reached, as the SIGSEGV row shows.
    const row rows[] = {
        {SIGXCPU, milliseconds(0), status::resource_limit},  {SIGXFSZ, milliseconds(3), status::resource_limit},
        {SIGKILL, limit, status::resource_limit},            {SIGKILL, limit + milliseconds(30), status::resource_limit},
        {SIGKILL, limit - milliseconds(400), status::resource_limit},
        {SIGKILL, limit - milliseconds(2000), status::resource_limit},
        {SIGKILL, limit - milliseconds(2001), status::crashed}, {SIGKILL, milliseconds(0), status::crashed},
        {SIGSEGV, limit, status::crashed},                   {SIGABRT, milliseconds(1), status::crashed},
        {SIGBUS, milliseconds(1), status::crashed},          {SIGTERM, milliseconds(1), status::crashed},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "signal " << r.signal << " after " << r.cpu.count() << " ms");
        EXPECT_EQ(velmora::signal_outcome(r.signal, r.cpu), r.outcome);
    }
}

// The kernel's own kill at the CPU limit, as often as it takes to meet its
// accounting: the CPU time wait4 reports for it falls short of the limit,
// by a few hundred milliseconds on an idle machine and by more under load,
// differently from run to run. Each run is a test of its own, so that they
// spin side by side, beside whatever else the suite runs.
class CpuLimitKill : public ::testing::TestWithParam<int> {};

TEST_P(CpuLimitKill, IsAResourceLimitNotACrash)
{
    // The deadline is wall-clock time and has to outlast the CPU limit even when the runs share
    // processors; otherwise the answer would be timed_out.
    const velmora::result r = run_fake(script("spin"), std::chrono::seconds(120));
    EXPECT_EQ(r.outcome, status::resource_limit) << velmora::status_name(r.outcome) << ": " << r.detail;
    EXPECT_EQ(r.signal, SIGKILL);
}

// The range leaves out its end, giving the values 0, 1 and 2. The test does not read them; they
// only make separate runs.
INSTANTIATE_TEST_SUITE_P(Runs, CpuLimitKill, ::testing::Range(0, 3));

TEST(RunHelper, TheSummaryIsReturned)
{
    const velmora::result r = run_fake(script("exit 0", summary));
    ASSERT_EQ(r.outcome, status::extracted);
    EXPECT_EQ(r.totals.entries, 3u);
    EXPECT_EQ(r.totals.files, 2u);
    EXPECT_EQ(r.totals.bytes, 8u);
}

// Undoes a change to the test process's signal state.
struct signal_state_guard {
    sigset_t mask{};
    struct sigaction xfsz{};
    signal_state_guard()
    {
        // With a null new set, sigprocmask only reports the current mask, and a null action does
        // the same for sigaction.
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        sigaction(SIGXFSZ, nullptr, &xfsz);
    }
    // Runs on a failed ASSERT too, since that returns from the test. The disposition comes back
    // before the mask, so a signal let through by the old mask meets the old disposition.
    ~signal_state_guard()
    {
        sigaction(SIGXFSZ, &xfsz, nullptr);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
    }
};

TEST(RunHelper, TheChildStartsClean)
{
    // A host with a blocked signal, an ignored SIGXFSZ, an extra descriptor
    // without close-on-exec and variables in its environment.
    signal_state_guard restore;
    // A blocked signal mask and an ignored disposition both survive fork and exec, so the helper
    // would inherit them unless they were reset for it.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, nullptr), 0);
    signal(SIGXFSZ, SIG_IGN);
    const int leaked = open("/dev/null", O_RDONLY);
    // A lower number would mean that a standard stream was closed here, and the descriptor would
    // take its place instead of being an extra one.
    ASSERT_GE(leaked, 3);
    setenv("VELMORA_TEST_VARIABLE", "1", 1);

    const velmora::result inspected = run_fake(script("inspect"));
    // These checks are EXPECT rather than ASSERT so that a failure still reaches the cleanup at
    // the end: the guard restores signals, not the variable or the descriptor.
    EXPECT_EQ(inspected.outcome, status::extracted) << inspected.detail;
    const velmora::result limit = run_fake(script("signal 25"));
    EXPECT_EQ(limit.outcome, status::resource_limit) << "an ignored SIGXFSZ must not reach the helper";
    EXPECT_EQ(limit.signal, SIGXFSZ);

    unsetenv("VELMORA_TEST_VARIABLE");
    close(leaked);
}

// The helper runs on the first `readers` processors of the caller's
// affinity, all of them when there are fewer or readers is 0; the caller's
// own affinity is given back.
TEST(RunHelper, ReadersAreTheHelpersProcessors)
{
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    const unsigned available = static_cast<unsigned>(CPU_COUNT(&own));
    // With four processors available the expected counts are 4, 1, 2 and 4; with a single one they
    // are all 1.
    for (const unsigned readers : {0u, 1u, 2u, available + 1}) {
        SCOPED_TRACE(readers);
        const unsigned expected = readers == 0 ? available : std::min(readers, available);
        scratch_dir dir;
        write_file(dir / "snapshot", bytes_of(script("processors " + std::to_string(expected))));
        chmod((dir / "snapshot").c_str(), 0600);
        velmora::helper_options options;
        options.helper = fake_helper();
        options.readers = readers;
        const velmora::result r = velmora::run_helper(options, dir / "snapshot", make_staging(dir));
        EXPECT_EQ(r.outcome, status::extracted) << r.detail;
        cpu_set_t after;
        CPU_ZERO(&after);
        ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
        EXPECT_TRUE(CPU_EQUAL(&after, &own));
    }
}

TEST(RunHelper, CancelKillsTheHelper)
{
    scratch_dir dir;
    write_file(dir / "snapshot", bytes_of(script("hang")));
    const std::string staging = make_staging(dir);
    // Raised before the run starts, so no second thread or timing is needed. The options keep only
    // a pointer to it, so it must outlive both runs.
    volatile std::sig_atomic_t flag = 1;
    velmora::helper_options options;
    options.helper = fake_helper();
    options.cancel = &flag;
    EXPECT_EQ(velmora::run_helper(options, dir / "snapshot", staging).outcome, status::cancelled);
    // The same options and staging directory serve again, which shows that the flag's value at the
    // time of the run decides, not that a flag was given.
    flag = 0;
    write_file(dir / "snapshot", bytes_of(script("exit 0", summary)));
    EXPECT_EQ(velmora::run_helper(options, dir / "snapshot", staging).outcome, status::extracted)
        << "a lowered flag changes nothing";
}

TEST(RunHelper, MissingHelperIsASystemError)
{
    scratch_dir dir;
    velmora::helper_options options;
    options.helper = dir / "no-such-helper";
    const velmora::result r = velmora::run_helper(options, dir / "snapshot", dir / "staging");
    EXPECT_EQ(r.outcome, status::system_error);
    EXPECT_EQ(r.error, ENOENT);
    // An empty path has to fail as well; here only the outcome is fixed, not the error number.
    options.helper = "";
    EXPECT_EQ(velmora::run_helper(options, dir / "snapshot", dir / "staging").outcome, status::system_error);
}

// A relative helper path is made absolute against the working directory
// before the child's is set; with no working directory left to name, the run
// fails before anything starts.
TEST(RunHelper, ARelativeHelperPathWithoutAWorkingDirectoryIsASystemError)
{
    scratch_dir dir;
    const std::string gone = dir / "gone";
    // Done in a child because changing the working directory would affect the whole test process.
    // It exits with 3 when the setup fails, 1 for a wrong answer and 0 when all is as expected.
    const int child = in_child([&] {
        // Removing the directory the process stands in leaves it without a path, and asking for
        // the working directory then fails with ENOENT.
        if (mkdir(gone.c_str(), 0700) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
            return 3;
        velmora::helper_options options;
        options.helper = "velmora-archive-helper";
        const velmora::result r = velmora::run_helper(options, dir / "snapshot", dir / "staging");
        // A helper that does not exist gives ENOENT too, so the detail is what shows that
        // resolving the path failed.
        return r.outcome == status::system_error && r.error == ENOENT
                && r.detail == "cannot resolve the helper path"
            ? 0
            : 1;
    });
    EXPECT_EQ(child, 0);
}

TEST(RunHelper, RealHelperSuccessAndRefusal)
{
    velmora::helper_options options;
    options.helper = real_helper();
    {
        scratch_dir dir;
        const std::string staging = make_staging(dir);
        // The fixture is passed as the snapshot directly. The ASSERT below stops the test on
        // failure, as the totals mean something only after an extraction.
        const velmora::result r = velmora::run_helper(options, fixture_path("extract/nested.7z"), staging);
        ASSERT_EQ(r.outcome, status::extracted) << r.detail;
        // Entries count more than files: three of the six here are not files, and the 8 bytes are
        // the total over the others.
        EXPECT_EQ(r.totals.entries, 6u);
        EXPECT_EQ(r.totals.files, 3u);
        EXPECT_EQ(r.totals.bytes, 8u);
    }
    {
        // A fresh scratch directory, so that the check for an empty staging directory is not upset
        // by what the first run extracted.
        scratch_dir dir;
        const std::string staging = make_staging(dir);
        const velmora::result r = velmora::run_helper(options, fixture_path("extract/symlink.7z"), staging);
        EXPECT_EQ(r.outcome, status::refused);
        EXPECT_EQ(r.why, reason::entry_kind);
        EXPECT_EQ(r.sentence, refusal_sentence(refusal::entry_kind));
        // run_helper leaves the staging directory to its caller.
        EXPECT_TRUE(tree_of(staging).empty());
    }
}

} // namespace
