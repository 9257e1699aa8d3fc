// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// velmora-extract's command line and answers: options in every conventional
// form, and one --json line for every outcome that agrees with the exit
// status and with the exit-status table.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <algorithm>
#include <functional>
#include <ostream>
#include <stdlib.h>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "host/answers.h"
#include "host/host.h"
#include "host/program.h"
#include "support/files.h"

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Inputs and outputs have a directory each, so a test can ask for an empty outputs directory to
// prove that neither a tree nor a work directory stayed behind, without leaving out its own input
// files.
struct workspace {
    scratch_dir inputs;
    scratch_dir outputs;
    [[nodiscard]] std::string destination() const { return outputs / "out"; }
};

// The stand-in helper's snapshot: a command line, standard output, NUL, standard error.
std::string stand_in(const workspace& w, const std::string& command, const std::string& out = "")
{
    write_file(w.inputs / "script", bytes_of(command + "\n" + out + std::string(1, '\0')));
    return w.inputs / "script";
}

program_run extract(const std::vector<std::string>& words, const spawn_setup& setup = {})
{
    // The program's path goes first as argv[0]; the words follow unchanged and in order, which the
    // tests of option parsing depend on.
    std::vector<std::string> argv{extract_program()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_with(argv, setup);
}

TEST(CommandLine, HelpListsEveryOptionAndTheExitTable)
{
    const program_run help = extract({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // rfind with a start of 0 can match at the very beginning alone, so this checks a prefix
    // without searching the whole text.
    EXPECT_EQ(help.out.rfind("Usage: velmora-extract [OPTION]... [--] ARCHIVE DESTINATION\n", 0), 0u);
    for (const char* option : {"-h, --help", "--version", "--json", "--progress", "--timeout=SECONDS", "--readers=N",
                               "--helper=PATH"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // Goes line by line: end is the next newline, and end + 1 is where the following line starts.
    // A line of 79 characters is the longest that passes.
    for (std::size_t at = 0, end = 0; at < help.out.size(); at = end + 1) {
        end = help.out.find('\n', at);
        EXPECT_LE(end - at, 79u) << "fits a terminal: " << help.out.substr(at, end - at);
    }
    EXPECT_EQ(extract({"-h"}).out, help.out);
    // Help wins over everything else on the line, even a fault.
    EXPECT_EQ(extract({"--json", "--bogus", "--help", "a", "b", "c"}).out, help.out);

    // The version needs at least two numbers with a dot between them, so "1.2" passes and "1" does
    // not.
    const program_run version = extract({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("velmora-extract \\(velmora-archive-helper\\) [0-9]+(\\.[0-9]+)+\n")))
        << version.out;
}

TEST(CommandLine, OptionsInEveryConventionalForm)
{
    struct form_case {
        const char* name;
        std::vector<std::string> options; // before ARCHIVE DESTINATION
        int status;
    };
    // To the stand-in the script means "hang": only the deadline ends it, so
    // the status shows which --timeout was read.
    const form_case cases[] = {
        {"separate_value", {"--timeout", "1"}, 4},
        {"attached_value", {"--timeout=1"}, 4},
        {"unique_prefix", {"--time=1"}, 4},
        {"last_one_counts", {"--timeout=86400", "--timeout", "1"}, 4},
        {"double_dash_ends_options", {"--timeout=1", "--"}, 4},
        {"value_missing_its_number", {"--timeout="}, 64},
        {"value_with_a_unit", {"--timeout=5s"}, 64},
        {"zero", {"--timeout=0"}, 64},
        {"above_a_day", {"--timeout=86401"}, 64},
        {"readers_taken", {"--readers=1", "--timeout=1"}, 4},
        {"readers_at_most", {"--readers", "1024", "--timeout=1"}, 4},
        {"no_readers", {"--readers=0", "--timeout=1"}, 64},
        {"readers_beyond", {"--readers=1025", "--timeout=1"}, 64},
        {"readers_not_a_number", {"--readers=many", "--timeout=1"}, 64},
        {"flag_with_a_value", {"--json=yes", "--timeout=1"}, 64},
        {"ambiguous_prefix", {"--hel=x", "--timeout=1"}, 64},
        {"unknown_short", {"-x", "--timeout=1"}, 64},
    };
    for (const form_case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace w;
        // The helper comes before the row's options and the operands after them, so a row that
        // ends with "--" still has its operands where they belong.
        std::vector<std::string> words{"--helper=" + std::string(fake_helper())};
        words.insert(words.end(), c.options.begin(), c.options.end());
        words.push_back(stand_in(w, "hang"));
        words.push_back(w.destination());
        const program_run run = extract(words);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "");
        // The message has to name the one second as well. For last_one_counts this shows that the
        // 1 replaced the 86,400 given before it.
        if (c.status == 4) {
            EXPECT_NE(run.err.find("within 1 s"), std::string::npos) << run.err;
        }
        EXPECT_TRUE(names_in(w.outputs.path()).empty());
    }
}

TEST(CommandLine, OperandsAreNeverTakenForOptions)
{
    // An archive whose name begins with a dash, given relative to the
    // program's working directory.
    workspace w;
    write_file(w.inputs / "-a.7z", read_file(fixture_path("extract/nested.7z")));
    spawn_setup here;
    // Needed for the name to begin with the dash: with a directory in front, the operand would
    // begin otherwise and test nothing.
    here.directory = w.inputs.path();
    const std::string helper = "--helper=" + std::string(real_helper());

    // Without "--" the name is read as an unknown short option, which is a fault of the command
    // line. The next run differs by that one word and succeeds.
    const program_run as_option = extract({helper, "-a.7z", w.destination()}, here);
    EXPECT_EQ(as_option.status, 64);
    const program_run ended = extract({helper, "--", "-a.7z", w.destination()}, here);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(tree_of(w.destination()).size(), 6u);

    // Options end at the first operand: what follows it is an operand too.
    workspace v;
    // Here --json stands after both operands, so it counts as a third one. That is a fault, and it
    // is found before anything is extracted.
    const program_run late = extract({helper, fixture_path("extract/nested.7z"), v.destination(), "--json"});
    EXPECT_EQ(late.status, 64);
    EXPECT_TRUE(names_in(v.outputs.path()).empty());
}

// How one outcome is brought about.
struct outcome_case {
    const char* name;
    velmora::status outcome;  // unused for the command-line fault
    std::string key;          // "status" in the answer
    std::string reason;       // "reason" in the answer
    int exit;
    // Fills in the words after the options and sets up the run.
    std::function<void(const workspace&, std::vector<std::string>&, spawn_setup&)> arrange;
    // GoogleTest finds this function by its argument type and prints the row's name in messages;
    // without it, it would print the bytes of the structure.
    friend void PrintTo(const outcome_case& row, std::ostream* out) { *out << row.name; }
};

std::string truncated(const workspace& w)
{
    std::vector<std::uint8_t> bytes = read_file(fixture_path("extract/nested.7z"));
    // The first half is kept, so the file still begins like an archive and what is wrong with it
    // is the missing rest. It passes admission and is refused by the helper's side, with the
    // reason "envelope" and not "input".
    bytes.resize(bytes.size() / 2);
    write_file(w.inputs / "half.7z", bytes);
    return w.inputs / "half.7z";
}

// Raises signal once the run has made its work directory, so the handlers
// are in place and the helper is running or about to.
std::function<void(int)> interrupt_when_running(const workspace& w, int signal_number)
{
    // The path is copied into the returned function, which is called later, while the program
    // runs, and so does not depend on the reference to the workspace.
    const std::string outputs = w.outputs.path();
    return [outputs, signal_number](int pid) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The first name to appear in the outputs directory is the sign that the run has begun.
        // After ten seconds the signal is sent anyway, so a program that never gets that far
        // cannot hold up the test.
        while (names_in(outputs).empty() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The work directory appears before the helper is started, so this pause gives the program
        // time to get from one to the other.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(pid, signal_number);
    };
}

auto with_helper(const char* helper, std::function<std::string(const workspace&)> archive)
{
    // The archive is made when the arrangement is called and not when the table is built, because
    // the workspace it is written to does not exist before then. Helper and function are captured
    // by value, as the table outlives this call.
    return [helper, archive](const workspace& w, std::vector<std::string>& words, spawn_setup&) {
        words.insert(words.end(), {"--helper", helper, archive(w), w.destination()});
    };
}

using velmora::status;

// The key, not the exit status, tells outcomes apart: cancelled and system_error both exit with 1.
// Signal 24 is SIGXCPU on Linux, the signal for processor time used up, and counts as a resource
// limit, while signal 11, SIGSEGV, is a crash. Refusals come from three sides: the real helper's
// judgement, a sentence the library does not know, and admission, where the operand is a
// directory.
const outcome_case outcome_cases[] = {
    {"extracted", status::extracted, "extracted", "none", 0,
     with_helper(real_helper(), [](const workspace&) { return fixture_path("extract/nested.7z"); })},
    {"refused", status::refused, "refused", "envelope", 2, with_helper(real_helper(), truncated)},
    {"refused_undocumented", status::refused, "refused", "unknown", 2,
     with_helper(fake_helper(), [](const workspace& w) {
         // Written by hand because this file's stand_in gives no text for standard error. The
         // sentence begins with the terminal sequence that clears the screen, and the test below
         // checks that no escape character reaches the answer.
         write_file(w.inputs / "script", bytes_of(std::string("exit 2\n") + '\0' + "\x1b[2JGotcha.\n"));
         return w.inputs / "script";
     })},
    {"refused_by_admission", status::refused, "refused", "input", 2,
     with_helper(real_helper(), [](const workspace& w) { return w.inputs.path(); })},
    {"resource_limit", status::resource_limit, "resource_limit", "none", 3,
     with_helper(fake_helper(), [](const workspace& w) { return stand_in(w, "signal 24"); })},
    {"timed_out", status::timed_out, "timed_out", "none", 4,
     [](const workspace& w, std::vector<std::string>& words, spawn_setup&) {
         words.insert(words.end(), {"--timeout=1", "--helper", fake_helper(), stand_in(w, "hang"), w.destination()});
     }},
    {"destination_exists", status::destination_exists, "destination_exists", "none", 5,
     [](const workspace& w, std::vector<std::string>& words, spawn_setup&) {
         // The destination is made beforehand as an empty directory; existing at all is enough for
         // the run to be turned down.
         EXPECT_EQ(mkdir(w.destination().c_str(), 0700), 0);
         words.insert(words.end(), {"--helper", real_helper(), fixture_path("extract/nested.7z"), w.destination()});
     }},
    {"protocol_error", status::protocol_error, "protocol_error", "none", 6,
     with_helper(fake_helper(), [](const workspace& w) { return stand_in(w, "exit 7"); })},
    {"crashed", status::crashed, "crashed", "none", 7,
     with_helper(fake_helper(), [](const workspace& w) { return stand_in(w, "signal 11"); })},
    {"cancelled", status::cancelled, "cancelled", "none", 1,
     [](const workspace& w, std::vector<std::string>& words, spawn_setup& setup) {
         words.insert(words.end(), {"--helper", fake_helper(), stand_in(w, "hang"), w.destination()});
         setup.while_running = interrupt_when_running(w, SIGTERM);
     }},
    {"system_error", status::system_error, "system_error", "none", 1,
     with_helper("/nonexistent/helper", [](const workspace&) { return fixture_path("extract/nested.7z"); })},
    {"usage", status::system_error, "usage", "none", 64,
     [](const workspace& w, std::vector<std::string>& words, spawn_setup&) {
         // "soon" is not a number, so the fault is in the command line and the run does not start;
         // for that reason no helper is named.
         words.insert(words.end(), {"--timeout=soon", fixture_path("extract/nested.7z"), w.destination()});
     }},
};

class Answer : public ::testing::TestWithParam<outcome_case> {};

TEST_P(Answer, JsonAndExitStatusAgreeWithTheTable)
{
    const outcome_case& c = GetParam();
    // Both key and exit status have to match a row of the table, since the comparison covers both
    // members. A case with the right name and a wrong number stops here.
    ASSERT_NE(std::find(exit_table().begin(), exit_table().end(), exit_row{c.key, c.exit}), exit_table().end())
        << "not in the exit-status table";

    workspace w;
    std::vector<std::string> words{"--json"};
    spawn_setup setup;
    c.arrange(w, words, setup);
    const program_run run = extract(words, setup);
    EXPECT_EQ(run.status, c.exit);
    EXPECT_EQ(run.err, "") << "the answer is the JSON line alone";
    const std::optional<flat_object> answer = parse_answer(run.out);
    ASSERT_TRUE(answer.has_value()) << run.out;
    // The first four names are taken in the order in which they were written, as the order is part
    // of the answer. The minimum keeps this from reading past the end of a shorter answer.
    const std::vector<std::string> first(answer->names.begin(),
                                         answer->names.begin() + std::min<std::size_t>(4, answer->names.size()));
    EXPECT_EQ(first, (std::vector<std::string>{"status", "reason", "sentence", "exit"}));
    EXPECT_EQ(answer->values.at("status"), c.key);
    EXPECT_EQ(answer->values.at("reason"), c.reason);
    EXPECT_EQ(answer->values.at("exit"), std::to_string(c.exit));
    // The parser keeps numbers as their digits, so "1" and 1 have the same value here; this check
    // is what tells a number from a string.
    EXPECT_TRUE(answer->is_number.at("exit"));
    const std::string sentence = answer->values.at("sentence");
    EXPECT_FALSE(sentence.empty());
    EXPECT_EQ(sentence.find("\x1b"), std::string::npos);

    // The members beyond the four: the totals on success, the signal for a
    // resource limit or a crash, nothing else.
    std::set<std::string> rest(answer->names.begin() + 4, answer->names.end());
    // Six entries, three files and eight bytes are the contents of the nested sample, the one
    // archive these cases extract. The tree on disk is counted too, so the totals are not taken on
    // the program's word.
    if (c.exit == 0) {
        EXPECT_EQ(rest, (std::set<std::string>{"entries", "files", "bytes"}));
        EXPECT_EQ(answer->values.at("entries"), "6");
        EXPECT_EQ(answer->values.at("files"), "3");
        EXPECT_EQ(answer->values.at("bytes"), "8");
        EXPECT_EQ(tree_of(w.destination()).size(), 6u);
    } else if (c.key == "resource_limit" || c.key == "crashed") {
        EXPECT_EQ(rest, std::set<std::string>{"signal"});
        EXPECT_EQ(answer->values.at("signal"), std::to_string(c.key == "crashed" ? SIGSEGV : SIGXCPU));
    } else {
        EXPECT_TRUE(rest.empty());
    }
    // Goes from the sentence to its reason and back. The same text returns just when it is word
    // for word the library's own sentence for that reason. Refusals with an unknown reason are
    // left out, as their text comes from the helper.
    if (c.key == "refused" && c.reason != "unknown") {
        EXPECT_EQ(sentence, velmora::sentence_of(velmora::reason_of(sentence)));
    }

    // Without --json: the same exit status, and the same sentence for people.
    workspace h;
    std::vector<std::string> human_words;
    spawn_setup human_setup;
    // Arranged again in a second workspace, since the first run may have left its destination
    // there and this run would then stop with destination_exists.
    c.arrange(h, human_words, human_setup);
    const program_run human = extract(human_words, human_setup);
    EXPECT_EQ(human.status, c.exit);
    // A refusal for people: the sentence, then a line naming the archive
    // (the operand before DESTINATION) and what --explain would say.
    const std::string refused_note = c.key != "refused" || human_words.size() < 2 ? ""
        : "velmora-extract: refused " + human_words[human_words.size() - 2]
            + (c.reason == "input" ? "; --explain says why\n"
                                   : "; --explain names the entry and the rule that refused it\n");
    if (c.exit == 0) {
        EXPECT_EQ(human.out, "Extracted 6 entries (3 files, 8 bytes) into " + h.destination() + "\n");
    } else if (c.key == "refused" && c.reason != "unknown") {
        // A sentence the library knows is printed as it is, without the program's name in front.
        // The other outcomes have the prefix "velmora-extract: ", and so does a refusal with an
        // unknown sentence, which goes through the branch below. For usage just the exit status is
        // compared.
        EXPECT_EQ(human.err, sentence + "\n" + refused_note);
    } else if (c.key != "usage") {
        // The stand-in's destination differs from the JSON run's.
        std::string expected = "velmora-extract: " + sentence + "\n" + refused_note;
        // Some sentences name the destination, as the one for destination_exists does, and the two
        // runs had different ones. Each turn replaces one occurrence of the first run's path with
        // the second's, until none is found.
        for (std::size_t at = expected.find(w.destination()); at != std::string::npos; at = expected.find(w.destination()))
            expected.replace(at, w.destination().size(), h.destination());
        EXPECT_EQ(human.err, expected);
    }
}

// The row's name becomes part of the test's name, where GoogleTest accepts just letters, digits
// and underscores, and it must not occur twice. That is why the names in the table are written
// with underscores.
INSTANTIATE_TEST_SUITE_P(EveryOutcome, Answer, ::testing::ValuesIn(outcome_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Answer, EveryStatusOfTheLibraryHasARow)
{
    // The statuses run from extracted up to the last with a name; one added
    // to the library shows up here until velmora-extract answers for it.
    for (int code = 0; std::string(velmora::status_name(static_cast<status>(code))) != "unknown"; ++code) {
        const auto outcome = static_cast<status>(code);
        SCOPED_TRACE(velmora::status_name(outcome));
        // The usage row does not count: it holds system_error merely to fill the field, and would
        // otherwise hide a missing row for that status.
        const bool covered = std::any_of(std::begin(outcome_cases), std::end(outcome_cases), [&](const outcome_case& c) {
            return c.outcome == outcome && c.key != "usage";
        });
        EXPECT_TRUE(covered);
    }
}

TEST(Answer, NamesAndPathsAreEscaped)
{
    // A destination of arbitrary bytes still gives valid JSON, with control
    // and bidirectional characters visible as escapes.
    workspace w;
    // The name holds a quote, a backslash, a newline, a control character, the direction override
    // U+202E and the byte FF, which is not valid UTF-8. The directory is created so that the run
    // stops with destination_exists, whose sentence repeats the name.
    ASSERT_EQ(mkdir((w.outputs / "a\"b\\c\n\x01\xe2\x80\xae\xff").c_str(), 0700), 0);
    const program_run run = extract({"--json", "--helper", real_helper(), fixture_path("extract/nested.7z"),
                                     w.outputs / "a\"b\\c\n\x01\xe2\x80\xae\xff"});
    EXPECT_EQ(run.status, 5);
    const std::optional<flat_object> answer = parse_answer(run.out);
    ASSERT_TRUE(answer.has_value()) << run.out;
    EXPECT_EQ(answer->values.at("sentence"), w.outputs / "a\"b\\c\\u000a\\u0001\\u202e\\ufffd already exists; nothing was extracted");
}

TEST(Answer, ALostSummaryLeavesNothingBehind)
{
    struct output_case {
        const char* name;
        std::function<int()> open_output; // a descriptor for standard output
        std::string error;
    };
    // Two outputs that open without an error and fail when written to: /dev/full answers a write
    // with ENOSPC, and a pipe whose read end is closed answers with EPIPE.
    const output_case outputs[] = {
        {"full_device", [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); }, "No space left on device"},
        {"closed_pipe",
         [] {
             int ends[2];
             // A failure returns -1, which the check on setup.out turns into a failed test before
             // the program is started.
             if (pipe2(ends, O_CLOEXEC) != 0)
                 return -1;
             close(ends[0]);
             return ends[1];
         },
         "Broken pipe"},
    };
    for (const output_case& c : outputs) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (json ? " --json" : ""));
            workspace w;
            spawn_setup setup;
            setup.out = c.open_output();
            ASSERT_GE(setup.out, 0);
            std::vector<std::string> words;
            if (json)
                words.push_back("--json");
            words.insert(words.end(), {"--helper", real_helper(), fixture_path("extract/nested.7z"), w.destination()});
            const program_run run = extract(words, setup);
            close(setup.out);
            // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default.
            // A program ended that way could neither report the error nor take back the tree, so
            // the exit has to be a normal one with status 1.
            EXPECT_EQ(run.signal, 0) << "SIGPIPE is ignored";
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "velmora-extract: cannot write the summary: " + c.error + "\n");
            EXPECT_TRUE(names_in(w.outputs.path()).empty()) << "the tree was taken back";
        }
    }
}

// A terminal for standard error: the master end, read after the run.
struct terminal {
    int master = -1;
    int slave = -1;
    terminal()
    {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process. If one of the steps fails, slave stays -1, which the test checks before it uses
        // the terminal.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~terminal()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
    // Not copyable: a copy would hold the same two descriptors, and both destructors would close
    // them.
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    [[nodiscard]] std::string drained() const
    {
        std::string text;
        // Reading is made non-blocking because the slave end is still open in this object, so
        // there is no end of file to wait for. Once the buffered text is used up, read returns -1
        // and the loop ends, where a blocking read would wait without end.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
};

TEST(Progress, OneLineOnATerminalOrWhenAskedErasedAtTheEnd)
{
    struct progress_case {
        const char* name;
        bool on_terminal;
        std::vector<std::string> options;
        bool drawn;
    };
    // Without --progress the line is drawn on a terminal when there is no --json. With --progress
    // it is drawn even to a pipe and next to --json, which does no harm to the answer, as the line
    // goes to standard error.
    const progress_case cases[] = {
        {"terminal", true, {}, true},
        {"terminal_json", true, {"--json"}, false},
        {"pipe", false, {}, false},
        {"pipe_asked", false, {"--progress"}, true},
        {"pipe_json_asked", false, {"--json", "--progress"}, true},
    };
    // A drawing starts with a carriage return and holds no newline, so it overwrites the one
    // before it. The spaces allowed at the end let a shorter text cover what a longer one left.
    const std::regex drawn_line("\r(velmora-extract: +[0-9]+% of the archive read, [0-9]+\\.[0-9] MiB written *)");
    for (const progress_case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace w;
        write_file(w.inputs / "script", bytes_of("slow " + std::string(200'000, 's') + "\n"));
        terminal tty;
        ASSERT_GE(tty.slave, 0);
        spawn_setup setup;
        if (c.on_terminal)
            setup.err = tty.slave;
        std::vector<std::string> words = c.options;
        words.insert(words.end(), {"--helper", fake_helper(), w.inputs / "script", w.destination()});
        const program_run run = extract(words, setup);
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string err = c.on_terminal ? tty.drained() : run.err;
        if (std::find(c.options.begin(), c.options.end(), "--json") != c.options.end()) {
            EXPECT_TRUE(parse_answer(run.out).has_value()) << "standard output holds the answer alone: " << run.out;
        } else {
            EXPECT_EQ(run.out.rfind("Extracted 1 entry (", 0), 0u) << run.out;
        }
        if (!c.drawn) {
            EXPECT_EQ(err, "");
            continue;
        }
        // Redrawn in place, then blanked out and the cursor brought back.
        ASSERT_GE(err.size(), 2u);
        EXPECT_EQ(err.back(), '\r');
        // The text has the form: carriage return and drawing, repeated, then a carriage return,
        // blanks and a last carriage return. The search starts before the last character to skip
        // the final return. For "\rAAA\r   \r", 9 characters long, it finds position 4; the blank
        // part is then 9 - 4 - 2 = 3 spaces and the drawings are "\rAAA".
        const std::size_t last_draw = err.rfind('\r', err.size() - 2);
        ASSERT_NE(last_draw, std::string::npos);
        const std::string blank = err.substr(last_draw + 1, err.size() - last_draw - 2);
        EXPECT_EQ(blank.find_first_not_of(' '), std::string::npos) << "the last thing written is the erasure";
        std::string draws = err.substr(0, last_draw);
        int lines = 0;
        std::size_t widest = 0;
        for (std::size_t at = 0; at < draws.size();) {
            // Searched from at + 1, since at itself is the carriage return that opens this
            // drawing. The last drawing has no return after it and runs to the end of the string.
            std::size_t next = draws.find('\r', at + 1);
            if (next == std::string::npos)
                next = draws.size();
            const std::string one = draws.substr(at, next - at);
            EXPECT_TRUE(std::regex_match(one, drawn_line)) << one;
            EXPECT_EQ(one.find('\n'), std::string::npos);
            // One less than the length, as the leading carriage return takes no column.
            widest = std::max(widest, one.size() - 1);
            ++lines;
            at = next;
        }
        EXPECT_GE(lines, 1);
        // Fewer blanks would leave the tail of the widest drawing on the terminal, behind whatever
        // is printed next.
        EXPECT_EQ(blank.size(), widest) << "the erasure covers the widest line";
        EXPECT_NE(draws.find("% of the archive read"), std::string::npos);
        // At least one drawing has to show a quarter, a half, three quarters or the whole, so a
        // line that stayed at 0% to the end would fail.
        EXPECT_TRUE(std::regex_search(draws, std::regex(" (25|50|75|100)% of"))) << "a share of the read shows: " << draws;
    }
}

} // namespace

namespace {

// ARCHIVE "-" is standard input, copied into the snapshot like a file.
TEST(StandardInput, DashIsTheArchiveOnStandardInput)
{
    struct row {
        const char* name;
        const char* input; // a file to give as standard input
        bool explain;
        int status;
        std::string out;
        std::string err;
    };
    const std::string input_sentence = "Input must be one regular archive below 256 MB.\n";
    // A null input stands for /dev/null, which ends at once. As an operand that device is refused
    // for its kind; on standard input it is read, and it is the empty copy that is refused. The
    // script is not empty, so it passes admission and is refused later, with the sentence about
    // the envelope. DESTINATION in the first row is replaced below, as the path is not known
    // before the run.
    const std::vector<row> rows = {
        {"archive", "../../samples/sample.7z", false, 0, "Extracted 3 entries (2 files, 8 bytes) into DESTINATION\n", ""},
        {"empty", nullptr, false, 2, "", input_sentence + "velmora-extract: refused standard input; --explain says why\n"},
        {"empty_explained", nullptr, true, 2, "",
         input_sentence + "velmora-extract: standard input is empty (0 bytes)\n"},
        {"not_an_archive", "rar/regenerate.sh", true, 2, "",
         "Archive envelope is incomplete, encrypted, unsafe, or unsupported.\nvelmora-extract: standard input: the file "
         "is not a 7-Zip or RAR archive: it begins with neither signature (envelope.signature)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        workspace w;
        const std::string path = r.input != nullptr ? fixture_path(r.input) : std::string("/dev/null");
        const int input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(input, 0) << path;
        spawn_setup setup;
        setup.in = input;
        std::vector<std::string> words{"--helper", real_helper()};
        // --explain replaces the note that ends in "--explain says why" with the cause itself; the
        // sentence before it and the exit status stay the same.
        if (r.explain)
            words.push_back("--explain");
        words.insert(words.end(), {"-", w.destination()});
        const program_run run = extract(words, setup);
        close(input);
        EXPECT_EQ(run.status, r.status);
        std::string out = r.out;
        // 11 is the length of the word DESTINATION. The rows of refused runs expect no output, so
        // nothing is found there and the text stays empty.
        if (const std::size_t at = out.find("DESTINATION"); at != std::string::npos)
            out.replace(at, 11, w.destination());
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.err, r.err);
        // A success leaves the tree and nothing beside it, so the copy made of standard input has
        // to be gone too; a refusal leaves the directory empty.
        EXPECT_EQ(names_in(w.outputs.path()), r.status == 0 ? std::vector<std::string>{"out"} : std::vector<std::string>{});
    }
}

} // namespace
