// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The protocol between the host and the helper, from the host's side: the
// sentences and the names of reasons and outcomes, the summary line, and the
// judgement of what a pass answered.

#include "host/protocol.h"
#include "host/host_internal.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "common/shown_text.h"

namespace velmora {

namespace {

struct sentence_row {
    reason code;
    const char* text;
};

// The helper's refusal sentences, byte for byte; a test holds this table
// against the helper's own.
constexpr std::array<sentence_row, 17> sentences{{
    {reason::limits, "Required decoder resource limits could not be established."},
    {reason::usage, "Usage: velmora-archive-helper --extract private-snapshot private-staging"},
    {reason::input, "Input must be one regular archive below 256 MB."},
    {reason::envelope, "Archive envelope is incomplete, encrypted, unsafe, or unsupported."},
    {reason::names, "7-Zip metadata contains invalid, ambiguous, encrypted or unsupported names."},
    {reason::staging, "Staging must be a new private empty directory."},
    {reason::reader_memory, "Archive reader memory unavailable."},
    {reason::reader_open, "Unsupported or corrupt 7-Zip/RAR archive."},
    {reason::header, "Archive header is corrupt, encrypted, or unsupported."},
    {reason::format, "Only 7-Zip, RAR and RAR5 are accepted here."},
    {reason::entry_kind, "Links, special files, sparse or encrypted entries are not accepted."},
    {reason::size_limit, "Archive exceeds the per-file or total expansion limit."},
    {reason::ratio_limit, "Archive expansion ratio exceeds the safety limit."},
    {reason::path, "Archive contains an unsafe, duplicate or conflicting UTF-8 path."},
    {reason::create, "Cannot create a unique staged file safely."},
    {reason::content, "Archive content is corrupt, truncated, encrypted, or exceeds its declared size."},
    {reason::end_marker, "Archive did not finish with a clean unencrypted end marker."},
}};

// A helper that writes more than this on either stream is outside its

// Which of its two resources the file system holding directory has run out
// of for this process: "blocks", "inodes", or nullptr while both remain.
// f_bavail and f_favail already leave out what only a privileged process may
// use; a file system that keeps no inode count (f_files 0, as btrfs) never
// runs out of inodes.
[[nodiscard]] const char* exhausted_resource(int directory)
{
    struct statvfs space{};
    if (fstatvfs(directory, &space) != 0)
        return nullptr;
    if (space.f_blocks > 0 && space.f_bavail == 0)
        return "blocks";
    if (space.f_files > 0 && space.f_favail == 0)
        return "inodes";
    return nullptr;
}

} // namespace

bool take(std::string_view& rest, std::string_view literal)
{
    if (rest.substr(0, literal.size()) != literal)
        return false;
    rest.remove_prefix(literal.size());
    return true;
}

bool take_number(std::string_view& rest, std::uint64_t& value)
{
    std::size_t digits = 0;
    std::uint64_t total = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        const auto digit = static_cast<std::uint64_t>(rest[digits] - '0');
        if (total > (max - digit) / 10)
            return false;
        total = total * 10 + digit;
        ++digits;
    }
    if (digits == 0 || (digits > 1 && rest[0] == '0'))
        return false;
    rest.remove_prefix(digits);
    value = total;
    return true;
}

result failure(status outcome, std::string detail, int error)
{
    result r;
    r.outcome = outcome;
    r.detail = std::move(detail);
    r.error = error;
    // A full disk or an exhausted quota is the caller's to fix, whichever
    // step met it.
    if (outcome == status::system_error && (error == ENOSPC || error == EDQUOT))
        r.why = reason::no_space;
    return r;
}

// The staging tree is still there, so the space it holds is still taken.
void reconsider_full_disk(result& r, int directory, const std::string& staging)
{
    if (r.outcome != status::refused || (r.why != reason::create && r.why != reason::content))
        return;
    fd_guard inner(openat(directory >= 0 ? directory : AT_FDCWD, staging.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.valid())
        return;
    if (const char* resource = exhausted_resource(inner.get())) {
        r.outcome = status::system_error;
        r.why = reason::no_space;
        r.error = ENOSPC;
        r.detail = std::string("no free ") + resource + " left on the destination's file system";
    }
}

result judge(int exit_status, const std::string& out, const std::string& err, bool explain)
{
    result r;
    if (exit_status == 2 && explain) {
        if (out.empty() || out.size() > max_explanation_bytes || out.back() != '\n'
            || out.find('\n') != out.size() - 1 || !printable(std::string_view(out).substr(0, out.size() - 1)))
            return failure(status::protocol_error, "status 2 without exactly one printable explanation line");
        r.explanation = out.substr(0, out.size() - 1);
        if (err.empty() || err.back() != '\n' || err.find('\n') != err.size() - 1)
            return failure(status::protocol_error, "status 2 without exactly one sentence");
        r.outcome = status::refused;
        r.sentence = err.substr(0, err.size() - 1);
        r.why = reason_of(r.sentence);
        return r;
    }
    if (exit_status == 0) {
        if (!err.empty() || !parse_summary(out, r.totals))
            return failure(status::protocol_error, "status 0 without exactly one summary line");
        r.outcome = status::extracted;
        return r;
    }
    if (exit_status == 2) {
        if (!out.empty() || err.empty() || err.back() != '\n'
            || err.find('\n') != err.size() - 1)
            return failure(status::protocol_error, "status 2 without exactly one sentence");
        r.outcome = status::refused;
        r.sentence = err.substr(0, err.size() - 1);
        r.why = reason_of(r.sentence);
        return r;
    }
    return failure(status::protocol_error, "exit status " + std::to_string(exit_status));
}

std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& point)
{
    return text::utf8_sequence(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at, point);
}

bool shown_as_escape(char32_t point)
{
    return text::shown_as_escape(point);
}

bool printable(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        const std::size_t length = utf8_sequence(text, at, point);
        if (length == 0 || shown_as_escape(point))
            return false;
        at += length;
    }
    return true;
}

reason reason_of(std::string_view sentence)
{
    for (const sentence_row& row : sentences) {
        if (sentence == row.text)
            return row.code;
    }
    return reason::unknown;
}

const char* sentence_of(reason code)
{
    for (const sentence_row& row : sentences) {
        if (row.code == code)
            return row.text;
    }
    return "";
}

const char* reason_name(reason code)
{
    switch (code) {
    case reason::none: return "none";
    case reason::limits: return "limits";
    case reason::usage: return "usage";
    case reason::input: return "input";
    case reason::envelope: return "envelope";
    case reason::names: return "names";
    case reason::staging: return "staging";
    case reason::reader_memory: return "reader_memory";
    case reason::reader_open: return "reader_open";
    case reason::header: return "header";
    case reason::format: return "format";
    case reason::entry_kind: return "entry_kind";
    case reason::size_limit: return "size_limit";
    case reason::ratio_limit: return "ratio_limit";
    case reason::path: return "path";
    case reason::create: return "create";
    case reason::content: return "content";
    case reason::end_marker: return "end_marker";
    case reason::unknown: return "unknown";
    case reason::no_space: return "no_space";
    }
    return "";
}

bool parse_summary(std::string_view line, summary& out)
{
    summary totals;
    std::uint64_t version = 0;
    if (!take(line, "{\"version\":") || !take_number(line, version) || version != 1
        || !take(line, ",\"entries\":") || !take_number(line, totals.entries)
        || !take(line, ",\"files\":") || !take_number(line, totals.files)
        || !take(line, ",\"bytes\":") || !take_number(line, totals.bytes)
        || !take(line, "}\n") || !line.empty())
        return false;
    // Every file is an entry.
    if (totals.files > totals.entries)
        return false;
    out = totals;
    return true;
}

std::string summary_line(const summary& totals)
{
    return "{\"version\":1,\"entries\":" + std::to_string(totals.entries) + ",\"files\":"
        + std::to_string(totals.files) + ",\"bytes\":" + std::to_string(totals.bytes) + "}\n";
}

const char* status_name(status code)
{
    switch (code) {
    case status::extracted: return "extracted";
    case status::refused: return "refused";
    case status::resource_limit: return "resource limit";
    case status::timed_out: return "timed out";
    case status::protocol_error: return "protocol error";
    case status::destination_exists: return "destination exists";
    case status::cancelled: return "cancelled";
    case status::system_error: return "system error";
    case status::crashed: return "crashed";
    }
    return "unknown";
}

status signal_outcome(int signal, std::chrono::microseconds cpu_time)
{
    if (signal == SIGXCPU || signal == SIGXFSZ)
        return status::resource_limit;
    // The kernel holds the limit against CPU time sampled at its clock
    // ticks, which charge a whole tick to the task running at it, while
    // wait4 reports the time the task really ran: for a kill at 20 s it
    // reports 19.60 to 19.93 s on an idle machine and down to 18.4 s with
    // more runnable tasks than processors, where ticks fall on short slices
    // more often. A SIGKILL more than two seconds before the limit came
    // from something else.
    constexpr auto accounting_slack = std::chrono::seconds(2);
    if (signal == SIGKILL && cpu_time + accounting_slack >= helper_cpu_limit)
        return status::resource_limit;
    return status::crashed;
}

} // namespace velmora
