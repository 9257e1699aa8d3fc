// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The host's half of running velmora-archive-helper, for programs that link
// it instead of rewriting it: a snapshot of the archive that cannot change
// under the run (the archive itself under a read lease, or a private copy), a private
// staging directory on the destination's file system, a clean child process
// with a wall-clock deadline, the one output line parsed strictly, and the
// staged tree verified and renamed into place only on success. Nothing the
// helper started outlives it. On every failure the snapshot and the staging
// directory are removed completely, walking by descriptor and never
// following a link.
//
// Nothing here throws on purpose; std::bad_alloc from std::string is the only
// exception that can escape. Nothing here prints.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// Largest archive the helper admits, and so the most the snapshot copy reads.
constexpr std::uint64_t max_archive_size = 268'435'456; // inclusive

// What a refusal of the helper means, one value per sentence it can print.
enum class reason {
    none,          // no refusal
    limits,        // the helper could not confine itself: a host or system problem
    usage,         // the helper's command line was wrong: a host bug
    input,         // not one regular archive of 1 byte to 256 MiB
    envelope,      // outer structure incomplete, encrypted, unsafe or unsupported
    names,         // 7-Zip header names invalid, ambiguous, encrypted or unsupported
    staging,       // the staging directory was not new, private and empty: a host bug
    reader_memory, // the archive reader could not be created
    reader_open,   // the archive reader could not open the archive
    header,        // an entry header is corrupt, encrypted or unsupported
    format,        // not 7-Zip, RAR or RAR5
    entry_kind,    // a link, special file, sparse or encrypted entry
    size_limit,    // a file over 128 MiB or more than 512 MiB in all
    ratio_limit,   // expands more than 200 times its size plus 16 MiB
    path,          // an unsafe, duplicate or conflicting path
    create,        // an entry could not be created below staging
    content,       // data corrupt, truncated, encrypted or longer than declared
    end_marker,    // the archive did not end cleanly, or fewer entries than declared
    unknown,       // status 2 with a sentence not in the table
    no_space,      // not a refusal: the create or content sentence came while the
                   // destination's file system had no free blocks or inodes left
                   // (status::system_error), or a copy or creation of the host's
                   // own failed with ENOSPC or EDQUOT
};

// The reason for one line of the helper's standard error (without its
// newline); reason::unknown for anything that is not exactly a sentence.
[[nodiscard]] reason reason_of(std::string_view sentence);

// The helper's sentence for a reason; "" for reason::none, reason::unknown
// and reason::no_space.
[[nodiscard]] const char* sentence_of(reason code);

// The reason's name as a stable token for programs and logs: the
// enumerator's own name ("none", "path", "no_space", ...); "" for a value
// outside the enumeration.
[[nodiscard]] const char* reason_name(reason code);

// The summary line of a successful run.
struct summary {
    std::uint64_t entries = 0; // files and directories created
    std::uint64_t files = 0;   // regular files among them
    std::uint64_t bytes = 0;   // bytes written
};

// Parses exactly {"version":1,"entries":E,"files":F,"bytes":B} followed by
// one newline: no spaces, keys in this order, decimal numbers without leading
// zeros that fit 64 bits, and F <= E. Writes out only on success.
[[nodiscard]] bool parse_summary(std::string_view line, summary& out);

// The summary line as the helper writes it, with its newline.
[[nodiscard]] std::string summary_line(const summary& totals);

// How a run ended. Every value but extracted leaves nothing behind when it
// comes from extract_to.
enum class status {
    extracted,          // success: the tree is in place (or staged, for run_helper)
    refused,            // the archive was refused; see reason and sentence
    resource_limit,     // the helper hit its CPU or file-size limit (SIGXCPU, SIGXFSZ, or SIGKILL
                        // once its CPU time reached its 20 s limit)
    timed_out,          // the deadline passed and the helper was killed
    protocol_error,     // the helper answered outside its protocol, a process it started did not
                        // end, or the tree it left failed verify_staged_tree (detail names the rule)
    destination_exists, // DESTINATION already exists; it was not touched
    cancelled,          // the caller's cancel flag was raised; the helper was killed
    system_error,       // a local failure: I/O, creating the snapshot or staging, starting the helper
    crashed,            // the helper died of any other signal (SIGSEGV, SIGABRT, SIGSYS, a SIGKILL
                        // well below its CPU limit, ...): a crashing decoder, and the archive may
                        // be an attack on it
};

struct result {
    status outcome = status::system_error;
    reason why = reason::none;  // for status::refused; reason::no_space for a full file system
    std::string sentence;       // for status::refused, and reason::no_space when the helper
                                // refused: the helper's line without its newline
    int signal = 0;             // for status::resource_limit and crashed: the helper's terminating signal
    int error = 0;              // for status::system_error: the errno value, when there is one
    std::string detail;         // for status::system_error and protocol_error: what failed, for people;
                                // for status::extracted from extract_to: empty, or that the work
                                // directory could not be removed after the tree was put in place
    summary totals;             // for status::extracted
    std::string explanation;    // for status::refused with helper_options::explain: one line
                                // without its newline, printable UTF-8 of at most
                                // max_explanation_bytes, saying which entry and which rule
                                // refused (or why the diagnostic pass could not say)
};

// The longest explanation line the helper's diagnostic pass may write, its
// newline included; a longer one is outside its protocol.
constexpr std::size_t max_explanation_bytes = 1'024; // inclusive

// A short phrase for people, such as "refused" or "timed out".
[[nodiscard]] const char* status_name(status code);

// What the helper has done so far, sampled from /proc/<pid> while it runs.
// Each figure is 0 until it could be read (a kernel without /proc, or a
// helper whose /proc entries this process may not read).
struct progress {
    std::uint64_t archive_size = 0;  // bytes in the snapshot
    std::uint64_t archive_read = 0;  // file position of the helper's snapshot descriptor
    std::uint64_t bytes_written = 0; // bytes the helper has passed to write(2) (wchar)
};

struct helper_options {
    // Path of velmora-archive-helper; made absolute against the current
    // directory before use. Never searched in PATH.
    std::string helper;
    // Wall-clock time the helper may take before it is killed with SIGKILL.
    std::chrono::milliseconds deadline{60'000};
    // When not null and raised (by a signal handler, say), the helper is
    // killed within about 100 ms and the run ends with status::cancelled.
    const volatile std::sig_atomic_t* cancel = nullptr;
    // When set, run_helper calls it from its wait loop while the helper
    // runs, at most once per progress_interval (the first call after one
    // interval), never after the helper has ended. It must not throw.
    std::function<void(const progress&)> on_progress;
    std::chrono::milliseconds progress_interval{250};
    // When set, extract_to calls it once the tree is at DESTINATION, before
    // the run ends, to tell its own caller (velmora-extract writes its
    // summary here). It returns 0, or an errno value when that failed; then
    // the tree is renamed back into the work directory and removed, and the
    // run ends with status::system_error carrying that error. Nobody who
    // reads an announcement finds DESTINATION missing, and a failed one
    // leaves nothing behind. It must not throw.
    std::function<int(const result&)> announce;
    // Set only by a caller that starts no children of its own and is a child
    // subreaper, as velmora-extract is: after the helper's process group, it
    // then kills and reaps every child it has, so that a descendant of the
    // helper that left the helper's process group (setsid, setpgid) and came
    // to the caller when its parent died is gone too. Without it such a
    // process is not found.
    bool reap_every_child = false;
    // When set and the helper refuses the archive, extract_to runs it once
    // more on the same snapshot in its diagnostic mode (--explain), with a
    // fresh empty staging directory that is removed afterwards (nothing of
    // that pass is ever promoted; the first pass's staging is removed
    // before it), and puts its line in result::explanation. The outcome,
    // reason and sentence stay those of the first pass.
    bool explain = false;
    // When set, an ARCHIVE that is a symbolic link is followed: the snapshot
    // is the file it names, held under a read lease or copied (see
    // extract_to), so what the helper sees cannot change. Without it a final
    // link is refused (reason::input).
    bool follow_archive_link = false;
    // When set, an ARCHIVE of exactly "-" is standard input, copied into the
    // snapshot within the same limit (1 to max_archive_size bytes, judged as
    // it is copied). Without it "-" is a file of that name.
    bool dash_is_standard_input = false;
    // Processors the helper may run on, and so the most reader threads it
    // starts (it starts as many as its CPU affinity allows, at most 8, for an
    // archive whose data it can decode side by side): when not 0, the helper
    // is started with the first readers processors of the calling thread's
    // affinity as its own (all of them when there are fewer), so that a host
    // that runs many helpers at once can give each a share. 0: the calling
    // thread's affinity, unchanged.
    unsigned readers = 0;
};

// Runs `helper --extract SNAPSHOT STAGING` once with posix_spawn: an empty
// environment, standard input from /dev/null, standard output and error on
// pipes, every other descriptor closed, default signal dispositions, an empty
// signal mask, and as the leader of a process group of its own
// (POSIX_SPAWN_SETPGROUP). When directory >= 0 the helper runs with it as its
// working directory (posix_spawn_file_actions_addfchdir_np), so relative
// paths resolve below it. The run ends when the helper exits (or at the
// deadline, the cancel flag or a flood of output); the helper is then
// waited for without being reaped, its process group is killed with SIGKILL
// while its pid still names the group, the helper is reaped, and so is each
// member of the group that is this process's child, until the group is
// empty (a member that outlives 5 s makes the run a protocol error).
// Status 0 with exactly one summary line and nothing on standard error is
// status::extracted; status 2 with exactly one sentence line and nothing on
// standard output is status::refused (reason::unknown for an unknown
// sentence); SIGXCPU, SIGXFSZ, and SIGKILL once the helper's CPU time
// (from wait4) was within two seconds of its limit (the kernel's
// accounting of the time it enforces runs ahead of what wait4 reports) are
// status::resource_limit, any other
// signal is status::crashed; anything else is
// status::protocol_error. Each stream is read up to 4,096 bytes; more is a
// protocol error. When the answer is the create or content sentence and
// the file system holding staging has no free blocks or no free inodes left
// for this process (fstatvfs: f_bavail or, where it counts inodes,
// f_favail is 0), the result is status::system_error with reason::no_space
// and ENOSPC instead of a refusal: the disk is full, not the archive bad.
//
// What run_helper leaves to its caller: making the snapshot private and the
// staging directory new, private and empty; becoming a child subreaper
// (PR_SET_CHILD_SUBREAPER), without which descendants of the helper whose
// parent died go to another reaper and are killed but not reaped here;
// descendants that left the helper's process group, unless
// options.reap_every_child; verifying the staged tree (verify_staged_tree)
// before using any of it; and removing the snapshot and staging whatever
// happened. extract_to does all of it.
[[nodiscard]] result run_helper(const helper_options& options, const std::string& snapshot,
                                const std::string& staging, int directory = -1);

// Runs `helper --explain SNAPSHOT STAGING`, the diagnostic pass, exactly as
// run_helper runs an extraction (same process, streams, deadline, cancel
// flag and group handling; no progress calls). STAGING must be new, private
// and empty like an extraction's, and is the caller's to remove: the pass
// may have written entries there, and none of them is to be used. Status 2
// with one sentence on standard error and one printable line of at most
// max_explanation_bytes on standard output is status::refused with the
// line (without its newline) in explanation; status 0 with one summary line
// is status::extracted (the pass did not refuse); anything else, a line that
// is not printable UTF-8 (controls, separators, bidirectional or invisible
// format characters, invalid sequences) included, is status::protocol_error.
[[nodiscard]] result run_explain(const helper_options& options, const std::string& snapshot,
                                 const std::string& staging, int directory = -1);

// The whole host sequence for ARCHIVE into DESTINATION, which must not exist:
//  1. opens ARCHIVE read-only without following a final link (unless
//     options.follow_archive_link); anything but a regular file of 1 to
//     max_archive_size bytes is refused (reason::input) before a byte is
//     copied, with options.explain the cause in result::explanation (a
//     link, a directory, a FIFO, a device, a socket, empty, larger than
//     256 MiB with its size); with options.dash_is_standard_input, "-" is
//     standard input, refused the same way once its copy shows it empty or
//     too large;
//  2. makes the calling process a child subreaper (PR_SET_CHILD_SUBREAPER)
//     for the run, so that descendants of the helper whose parent dies come
//     to it and are reaped; when it returns, the setting is the caller's
//     again (PR_GET_CHILD_SUBREAPER before; with runs on several threads,
//     once the last of them returns);
//  3. removes the work directories that killed runs of the same user left
//     beside DESTINATION: those whose lock file is not locked;
//  4. creates a work directory ".velmora-extract-XXXXXXXX" beside
//     DESTINATION with mkdirat and holds it by descriptor from then on: it
//     must be a directory of the caller's with link count 2, and is made
//     exactly 0700 (no set-group-ID bit) before anything goes in; a "lock"
//     file in it is locked (flock) for the whole run; the snapshot is the
//     archive's own open description under a read lease (F_SETLEASE,
//     F_RDLCK, taken by a short-lived child so that no SIGIO ever reaches
//     the caller; its size is read again under the lease), or where the
//     archive cannot be leased (open for writing somewhere, another user's
//     without CAP_LEASE, a file system without leases) and for standard
//     input a copy in "snapshot" (O_EXCL, mode 0600); "staging" is made
//     (mode 0700);
//  5. runs the helper with the work directory as its working directory, on
//     the relative name "staging", and the leased archive as descriptor 3
//     (`--extract-fd 3 staging`) or the relative name "snapshot"
//     (run_helper);
//     with options.explain, a refusal is followed by the diagnostic pass
//     (run_explain) on the same snapshot with a new "explain-staging",
//     removed afterwards, the first "staging" removed before it; a lease
//     that any open for writing or truncation asked to break meanwhile (or
//     that the kernel broke once its lease-break time had passed) makes the
//     run a status::system_error, and the archive is closed, which lets
//     such a writer go on;
//  6. on status::extracted checks the staged tree (verify_staged_tree; a
//     tree that fails is status::protocol_error) and renames "staging" from
//     the work directory's descriptor to DESTINATION with RENAME_NOREPLACE,
//     removes the snapshot, and then calls options.announce, which may
//     still take the tree back into the work directory (so may a snapshot
//     that cannot be removed);
//  7. removes everything in the work directory (remove_tree_at), the lock
//     last, and the work directory itself, whatever happened. When that
//     fails after the tree stayed in place, the result stays
//     status::extracted, with detail saying so; the directory keeps a free
//     lock file, so the next run beside DESTINATION removes it. On any
//     other status it is a status::system_error.
// DESTINATION ends up mode 0700, its directories 0700 and its files 0600
// with one link each, owned by the caller, exactly as many files and bytes
// as the helper reported.
[[nodiscard]] result extract_to(const helper_options& options, const std::string& archive,
                                const std::string& destination);

// Re-judges a staged tree, held by the descriptor of its staging directory,
// from the tree alone, whatever the helper answered: true only when it is a
// tree that an honest run of the helper on an archive of archive_size bytes
// could have made and summarised as expected. Walking by descriptor and
// following no link, it proves what the helper promises of its output:
//  - staging and every directory below exactly mode 0700, every file exactly
//    0600 with one link, nothing but directories and regular files,
//    everything owned by the caller's effective user and group;
//  - every node on staging's file system and mount (no mount point), with no
//    extended attribute (so no file capability and no ACL; a security
//    module's label only where staging carries the same one) and no inode
//    flag beyond those staging has (the inherited ones, as a destination's
//    "no dump" or "synchronous"), never immutable or append-only;
//  - every path accepted by the helper's own path policy (at most 64
//    components, 4,096 bytes, no backslash or colon...) and valid UTF-8, and
//    no two names that the helper's own folded registry equates (case,
//    canonical and width folding), but for directories the helper made above
//    an entry, which may share one;
//  - each file within the per-file limit (134,217,728 bytes), the files
//    together within the total limit (536,870,912) and the expansion ratio
//    (archive_size x 200 + 16,777,216), and holding no more blocks than its
//    size rounded up to the file system's block, plus one (no space
//    reserved past its end);
//  - exactly the summary's entries (every file and directory, those the
//    helper made above an entry included), files and bytes.
// The summary may claim at most 640,000 entries (10,000 with their
// directories), and the walk stops at the first node beyond it. False names
// the first rule broken in rule, a fixed phrase without any name from the
// tree. Where the file system keeps no extended attributes or inode flags,
// there are none to find. Safe to call from several threads: the registry
// is used by one call at a time.
[[nodiscard]] bool verify_staged_tree(int staging, const summary& expected, std::uint64_t archive_size,
                                      const char*& rule);

// Removes name below directory and, when it is a directory, everything below
// it, by descriptor: no link is followed, a link is removed as a link. Each
// directory is made searchable and writable for its owner before it is
// emptied, so that one left unwritable or unreadable below a staging
// directory still goes. No depth limit and no list of names: the walk holds
// one directory open at a time and a small record per level. A missing name
// is success; on failure errno is that of the call that failed (ESTALE when
// the tree was moved while it was removed).
[[nodiscard]] bool remove_tree_at(int directory, const char* name);

} // namespace velmora
