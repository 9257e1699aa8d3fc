// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// velmora-extract: unpacks one untrusted archive into a new DESTINATION
// through velmora-archive-helper, and leaves nothing behind when it cannot.
// Longer than the library's files because it is the program's whole command
// line: options, help, the progress line, the signals and the answer's forms.
//
// Exit statuses, with the "status" of the --json answer (also in --help, the
// manual page and the README; a test holds all four together):
//   0   extracted           DESTINATION holds the tree
//   1   system_error        a local failure: I/O, a full file system, the helper could not be started
//   1   cancelled           interrupted by SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1/2 or SIGALRM
//   2   refused             the archive was refused
//   3   resource_limit      the helper hit its CPU or file-size limit
//   4   timed_out           the helper did not finish before the deadline and was killed
//   5   destination_exists  DESTINATION already exists
//   6   protocol_error      the helper answered outside its protocol, left a process, or a tree
//                           that failed verification
//   7   crashed             the helper died of any other signal: the archive may be an attack on it
//   64  usage               wrong command line
//
// The answer (the summary, or what went wrong) is written with write(2) and
// checked. A summary is written only once the tree is at DESTINATION, and a
// summary that cannot be written takes the tree back: whoever reads it finds
// the tree, and a run whose summary was lost leaves nothing behind.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/posix.h"
#include "host/archive_input.h"
#include "host/host.h"
#include "host/host_internal.h"

namespace {

constexpr int exit_usage = 64;
constexpr long max_timeout_seconds = 86'400; // inclusive
constexpr long default_timeout_seconds = 60;
constexpr long max_readers = 1'024; // inclusive: CPU_SETSIZE processors

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_signal(int)
{
    interrupted = 1;
}

constexpr const char* help_text =
    "Usage: velmora-extract [OPTION]... [--] ARCHIVE DESTINATION\n"
    "Unpack one untrusted 7-Zip, RAR or RAR5 archive into the new directory\n"
    "DESTINATION through velmora-archive-helper. Either the whole tree appears at\n"
    "DESTINATION or, on any failure, nothing is left behind. ARCHIVE may be a\n"
    "symbolic link, or - for standard input; DESTINATION must end in a new name.\n"
    "\n"
    "Options (they end at the first operand or at --):\n"
    "  -h, --help           print this help and exit\n"
    "      --version        print the version and exit\n"
    "      --json           answer with one JSON line on standard output, whatever\n"
    "                       happens: {\"status\":S,\"reason\":R,\"sentence\":T,\"exit\":N}\n"
    "                       and, on success, \"entries\", \"files\" and \"bytes\"\n"
    "      --explain        after a refusal, run the helper's diagnostic pass on\n"
    "                       the same archive and say which entry and which rule\n"
    "                       refused it: one more line on standard error, or\n"
    "                       \"explanation\" in the --json answer\n"
    "      --progress       draw the progress line on standard error even when it\n"
    "                       is not a terminal, or with --json\n"
    "      --timeout=SECONDS  the helper's wall-clock deadline, 1 to 86400 (60)\n"
    "      --readers=N      run the helper on at most N of the processors this\n"
    "                       program may run on (1 to 1024): it decodes the\n"
    "                       independent data of a large non-solid archive with\n"
    "                       that many readers, at most 8 (default: all of them)\n"
    "      --helper=PATH    the helper to run (default: $VELMORA_ARCHIVE_HELPER when\n"
    "                       set, else the velmora-archive-helper installed beside\n"
    "                       this program)\n"
    "\n"
    "Exit status (and \"status\" in the --json answer):\n"
    "  0   extracted           the tree is at DESTINATION\n"
    "  1   system_error        a local failure: I/O, the helper could not start,\n"
    "                          the summary could not be written, or the\n"
    "                          destination's file system is full (\"no_space\")\n"
    "  1   cancelled           interrupted by SIGINT, SIGTERM, SIGHUP, SIGQUIT,\n"
    "                          SIGUSR1, SIGUSR2 or SIGALRM\n"
    "  2   refused             the archive was refused: \"reason\" and \"sentence\"\n"
    "  3   resource_limit      the helper hit its CPU or file-size limit (\"signal\")\n"
    "  4   timed_out           the helper passed the deadline and was killed\n"
    "  5   destination_exists  DESTINATION already exists; it was not touched\n"
    "  6   protocol_error      the helper answered outside its protocol, left a\n"
    "                          process behind, or left a tree that failed\n"
    "                          verification\n"
    "  7   crashed             the helper died of any other signal (\"signal\"):\n"
    "                          the archive may be an attack on it\n"
    "  64  usage               wrong command line\n"
    "On every status but 0 nothing is left behind. See velmora-extract(1).\n";

// The --json "status" of an outcome: the enumerator's own name.
const char* status_key(velmora::status outcome)
{
    using velmora::status;
    switch (outcome) {
    case status::extracted: return "extracted";
    case status::refused: return "refused";
    case status::resource_limit: return "resource_limit";
    case status::timed_out: return "timed_out";
    case status::protocol_error: return "protocol_error";
    case status::destination_exists: return "destination_exists";
    case status::cancelled: return "cancelled";
    case status::system_error: return "system_error";
    case status::crashed: return "crashed";
    }
    return "system_error";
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

// Writes all of text to fd; 0, or the errno value of the failure.
int put(int fd, const std::string& text)
{
    // write sets errno whenever it fails; one that takes nothing does not.
    errno = 0;
    if (write_all(fd, text.data(), text.size()))
        return 0;
    return errno != 0 ? errno : EIO;
}

// A JSON string for text: valid UTF-8 whatever text holds (a byte that
// begins no valid sequence becomes U+FFFD).
std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        const std::size_t length = velmora::utf8_sequence(text, at, point);
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (point == '"' || point == '\\') {
            out += '\\';
            out += static_cast<char>(point);
        } else if (velmora::shown_as_escape(point)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
            out += escape;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

struct answer {
    const char* status;
    const char* reason;
    std::string sentence; // for people; the helper's own sentence for a refusal
    bool helper_sentence; // printed bare on standard error, without our prefix
    int exit;
    std::string extra;    // further JSON members, each beginning with a comma
    std::string explanation; // --explain: a second line for people after a refusal
    std::string note;     // without --explain: the second line of a refusal (not in the JSON answer)
};

std::string json_line(const answer& a)
{
    return std::string("{\"status\":") + json_string(a.status) + ",\"reason\":" + json_string(a.reason)
        + ",\"sentence\":" + json_string(a.sentence) + ",\"exit\":" + std::to_string(a.exit) + a.extra + "}\n";
}

std::string human_line(const answer& a)
{
    std::string line = (a.helper_sentence || a.exit == 0 ? "" : "velmora-extract: ") + a.sentence + "\n";
    if (!a.explanation.empty())
        line += "velmora-extract: " + a.explanation + "\n";
    else if (!a.note.empty())
        line += "velmora-extract: " + a.note + "\n";
    return line;
}

// The archive as a person named it; standard input for "-".
std::string archive_shown(const std::string& archive)
{
    return archive == "-" ? "standard input" : velmora::shown_name(archive);
}

answer answer_for(const velmora::result& r, const std::string& archive, const std::string& destination,
                  long timeout_seconds)
{
    using velmora::status;
    answer a{status_key(r.outcome), velmora::reason_name(r.why), "", false, exit_code(r.outcome), "", "", ""};
    switch (r.outcome) {
    case status::extracted:
        a.sentence = velmora::summary_sentence(r.totals, destination);
        a.extra = ",\"entries\":" + std::to_string(r.totals.entries) + ",\"files\":" + std::to_string(r.totals.files)
            + ",\"bytes\":" + std::to_string(r.totals.bytes);
        break;
    case status::refused:
        // Only a documented sentence is repeated; anything else could carry
        // bytes meant for the terminal.
        if (r.why == velmora::reason::unknown) {
            a.sentence = "the helper refused the archive with an undocumented sentence";
        } else {
            a.sentence = velmora::sentence_of(r.why);
            a.helper_sentence = true;
        }
        // The library has held the explanation to printable UTF-8; the
        // JSON form escapes it again all the same. For people, the line
        // names the archive; without --explain it says what would say more.
        if (!r.explanation.empty()) {
            a.extra = ",\"explanation\":" + json_string(r.explanation);
            // Standard input's own causes say so themselves.
            const bool named = archive == "-" && r.why == velmora::reason::input;
            a.explanation = named ? r.explanation : archive_shown(archive) + ": " + r.explanation;
        } else if (r.why == velmora::reason::input) {
            a.note = "refused " + archive_shown(archive) + "; --explain says why";
        } else {
            a.note = "refused " + archive_shown(archive) + "; --explain names the entry and the rule that refused it";
        }
        break;
    case status::resource_limit:
        a.sentence = "the archive hit the helper's CPU or file-size limit (signal " + std::to_string(r.signal)
            + "); nothing was extracted";
        a.extra = ",\"signal\":" + std::to_string(r.signal);
        break;
    case status::crashed:
        a.sentence = "the helper crashed (signal " + std::to_string(r.signal)
            + "); the archive may be an attack on it; nothing was extracted";
        a.extra = ",\"signal\":" + std::to_string(r.signal);
        break;
    case status::timed_out:
        a.sentence = "the helper did not finish within " + std::to_string(timeout_seconds)
            + " s and was stopped; nothing was extracted";
        break;
    case status::destination_exists:
        a.sentence = destination + " already exists; nothing was extracted";
        break;
    case status::protocol_error:
        a.sentence = "the helper answered outside its protocol (" + r.detail + "); nothing was extracted";
        break;
    case status::cancelled:
        a.sentence = "interrupted; nothing was extracted";
        break;
    case status::system_error:
        a.sentence = r.error != 0 ? r.detail + ": " + std::strerror(r.error) : r.detail;
        break;
    }
    return a;
}

answer usage_answer(const std::string& problem)
{
    return {"usage", "none", problem + "; see velmora-extract --help", false, exit_usage, "", "", ""};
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

// The one progress line on standard error, redrawn in place with a carriage
// return and blanked out at the end. It carries no name from the archive or
// the command line, so nothing in it can steer a terminal.
class progress_line {
public:
    void draw(const velmora::progress& p)
    {
        std::uint64_t share = 0;
        if (p.archive_size > 0)
            share = p.archive_read >= p.archive_size ? 100 : p.archive_read * 100 / p.archive_size;
        char text[96];
        const int length = std::snprintf(text, sizeof text, "velmora-extract: %3llu%% of the archive read, %.1f MiB written",
                                         static_cast<unsigned long long>(share),
                                         static_cast<double>(p.bytes_written) / 1'048'576.0);
        if (length <= 0)
            return;
        std::string line = "\r" + std::string(text, static_cast<std::size_t>(length));
        if (static_cast<std::size_t>(length) < width_)
            line.append(width_ - static_cast<std::size_t>(length), ' ');
        width_ = std::max(width_, static_cast<std::size_t>(length));
        (void)put(STDERR_FILENO, line);
    }

    void erase()
    {
        if (width_ == 0)
            return;
        (void)put(STDERR_FILENO, "\r" + std::string(width_, ' ') + "\r");
        width_ = 0;
    }

private:
    std::size_t width_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    bool json = false;
    bool explain = false;
    bool progress_asked = false;
    long timeout_seconds = default_timeout_seconds;
    unsigned readers = 0;
    const char* helper = nullptr;
    std::string problem; // the first fault of the command line

    enum : int {
        option_version = 256,
        option_json,
        option_explain,
        option_progress,
        option_timeout,
        option_helper,
        option_readers
    };
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, option_version},
        {"json", no_argument, nullptr, option_json},
        {"explain", no_argument, nullptr, option_explain},
        {"progress", no_argument, nullptr, option_progress},
        {"timeout", required_argument, nullptr, option_timeout},
        {"helper", required_argument, nullptr, option_helper},
        {"readers", required_argument, nullptr, option_readers},
        {nullptr, 0, nullptr, 0},
    };
    // "+": options end at the first operand, so that an operand after the
    // archive is never taken for an option. ":": faults come back to us
    // instead of being printed under argv[0]. The whole line is read even
    // after a fault, so that a --json anywhere still gets its JSON answer.
    bool help = false;
    bool version = false;
    opterr = 0;
    for (;;) {
        const int previous = optind;
        const int code = getopt_long(argc, argv, "+:h", long_options, nullptr);
        if (code == -1)
            break;
        const std::string word = previous < argc ? argv[previous] : "";
        switch (code) {
        case 'h': help = true; break;
        case option_version: version = true; break;
        case option_json: json = true; break;
        case option_explain: explain = true; break;
        case option_progress: progress_asked = true; break;
        case option_helper: helper = optarg; break;
        case option_readers: {
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || value < 1 || value > max_readers) {
                if (problem.empty())
                    problem = "--readers takes 1 to 1024 processors";
            } else {
                readers = static_cast<unsigned>(value);
            }
            break;
        }
        case option_timeout: {
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || value < 1 || value > max_timeout_seconds) {
                if (problem.empty())
                    problem = "--timeout takes 1 to 86400 seconds";
            } else {
                timeout_seconds = value;
            }
            break;
        }
        case ':':
            if (problem.empty())
                problem = "option " + word + " needs a value";
            break;
        default:
            if (problem.empty())
                problem = "unknown, ambiguous or misused option " + word;
            break;
        }
    }
    if (help) {
        const int error = put(STDOUT_FILENO, help_text);
        return error == 0 ? 0 : 1;
    }
    if (version) {
        const int error = put(STDOUT_FILENO, "velmora-extract (velmora-archive-helper) " VELMORA_VERSION "\n");
        return error == 0 ? 0 : 1;
    }
    if (problem.empty() && argc - optind != 2)
        problem = "expected ARCHIVE and DESTINATION, got " + std::to_string(argc - optind) + " operand"
            + (argc - optind == 1 ? "" : "s");
    if (!problem.empty()) {
        const answer a = usage_answer(problem);
        if (!json || put(STDOUT_FILENO, json_line(a)) != 0)
            (void)put(STDERR_FILENO, human_line(a) + "Usage: velmora-extract [OPTION]... [--] ARCHIVE DESTINATION\n");
        return exit_usage;
    }
    const std::string archive = argv[optind];
    const std::string destination = argv[optind + 1];
    // A DESTINATION without a final name (".", "..", "/") names no new
    // directory to make: the command line is wrong, not the system.
    if (!velmora::destination_has_name(destination)) {
        const answer a = usage_answer(destination.empty() ? std::string("DESTINATION is empty")
                                                          : "DESTINATION `" + velmora::shown_name(destination)
                                                              + "` does not end in the name of a new directory");
        if (!json || put(STDOUT_FILENO, json_line(a)) != 0)
            (void)put(STDERR_FILENO, human_line(a) + "Usage: velmora-extract [OPTION]... [--] ARCHIVE DESTINATION\n");
        return exit_usage;
    }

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
    options.readers = readers;
    options.cancel = &interrupted;
    // This program starts no other children: whatever child it has after the
    // helper exits descends from the helper.
    options.reap_every_child = true;
    options.explain = explain;
    // The snapshot is the file under a read lease or a private copy, so a
    // link to an archive, or standard input, is as safe to read as the
    // archive itself.
    options.follow_archive_link = true;
    options.dash_is_standard_input = true;

    // Progress on a terminal unless the caller is a program reading --json;
    // anywhere when asked.
    progress_line line;
    if (progress_asked || (!json && isatty(STDERR_FILENO) == 1))
        options.on_progress = [&line](const velmora::progress& p) { line.draw(p); };

    // The summary, written while the tree is at DESTINATION and the run can
    // still take it back.
    int announce_error = -1; // not called yet
    options.announce = [&](const velmora::result& r) {
        line.erase();
        const answer a = answer_for(r, archive, destination, timeout_seconds);
        announce_error = put(STDOUT_FILENO, json ? json_line(a) : human_line(a));
        return announce_error;
    };

    const velmora::result r = velmora::extract_to(options, archive, destination);
    line.erase();
    if (r.outcome == velmora::status::extracted && announce_error == 0) {
        // The tree is in place and announced; a work directory that could
        // not be removed is left for the next run, and said.
        if (!r.detail.empty())
            (void)put(STDERR_FILENO, "velmora-extract: " + r.detail + "\n");
        return 0;
    }
    const answer a = answer_for(r, archive, destination, timeout_seconds);
    // A summary that could not be written is not followed by another answer
    // on the same stream; standard error says what happened.
    if (!json || announce_error > 0 || put(STDOUT_FILENO, json_line(a)) != 0)
        (void)put(STDERR_FILENO, human_line(a));
    return a.exit;
}
