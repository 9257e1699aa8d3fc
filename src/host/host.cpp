// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// extract_to, the library's whole run, as the sequence of its steps: the
// archive admitted, a work directory made (work_directory.cpp), the archive
// handed over (leased, archive_lease.cpp, or copied), the helper run
// (process.cpp) and, after a refusal, the diagnostic pass, the staged tree
// re-judged (staged_tree.cpp), promoted and announced, the work directory
// removed.

#include "host/host.h"
#include "host/archive_input.h"
#include "host/archive_lease.h"
#include "host/host_internal.h"
#include "host/protocol.h"
#include "host/subreaper.h"
#include "host/tree_walk.h"
#include "host/work_directory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/limits.h"
#include "common/posix.h"

namespace velmora {

// The public header cannot include the helper's limits; the two must agree.
static_assert(max_archive_size == max_snapshot_bytes, "the host admits what the helper admits");

namespace {

constexpr std::size_t copy_chunk = 65'536;

// Strips trailing slashes and splits into the directory to open and the
// final name; false when no usable final name remains.
[[nodiscard]] bool split_destination(const std::string& destination, std::string& parent, std::string& name)
{
    std::string path = destination;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        parent = ".";
        name = path;
    } else {
        parent = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    return !name.empty() && name != "." && name != "..";
}

// Copies exactly size bytes from source to a new file below directory.
[[nodiscard]] bool copy_snapshot(int source, std::uint64_t size, int directory, const char* name)
{
    fd_guard target(openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid())
        return false;
    std::vector<char> buffer(copy_chunk);
    std::uint64_t remaining = size;
    while (remaining > 0) {
        const std::size_t want = remaining < copy_chunk ? static_cast<std::size_t>(remaining) : copy_chunk;
        const ssize_t got = retry_interrupted([&] { return read(source, buffer.data(), want); });
        if (got <= 0) {
            if (got == 0)
                errno = EIO; // the archive shrank while it was copied
            return false;
        }
        if (!write_all(target.get(), buffer.data(), static_cast<std::size_t>(got)))
            return false;
        remaining -= static_cast<std::uint64_t>(got);
    }
    return target.close_checked();
}

// Where the helper's snapshot is.
struct placed_snapshot {
    bool placed = false;
    int error = 0;   // why it was not
    int handed = -1; // the archive's own descriptor, under a read lease; -1: the copy in the work directory
};

// Hands the archive open on source to the helper. A regular archive is its
// own snapshot where its open description takes a read lease (its size read
// again under the lease): no copy, and nothing of it for the helper's sync
// to write. Otherwise it is a private copy named snapshot_name in the work
// directory open on work, of size bytes, or, from standard input, of
// whatever it gives (size then tells how much).
[[nodiscard]] placed_snapshot place_snapshot(int source, bool from_input, std::uint64_t& size, int work)
{
    placed_snapshot s;
    if (!from_input && take_read_lease(source)) {
        struct stat status{};
        if (fstat(source, &status) != 0) {
            s.error = errno;
            return s;
        }
        size = static_cast<std::uint64_t>(status.st_size);
        s.placed = true;
        s.handed = source;
        return s;
    }
    s.placed = from_input ? copy_stream_snapshot(source, work, snapshot_name, size)
                          : copy_snapshot(source, size, work, snapshot_name);
    s.error = s.placed ? 0 : errno;
    return s;
}

constexpr char explain_staging_name[] = "explain-staging";

// The diagnostic pass after a refusal, in the work directory: the refused
// run's staging goes first (it is never used, and the pass needs the room),
// then the pass runs on the same snapshot in a new staging, removed after.
// The refusal stands whatever the pass answers; only its line is taken.
void explain_refusal(const helper_options& options, int work, int snapshot_fd, result& refused)
{
    result pass;
    if (!remove_tree_at(work, staging_name) || !make_staging(work, explain_staging_name))
        pass = failure(status::system_error, "cannot make its staging directory", errno);
    else if (snapshot_fd >= 0)
        pass = run_handed(options, true, snapshot_fd, explain_staging_name, work);
    else
        pass = run_explain(options, snapshot_name, explain_staging_name, work);
    const bool removed = remove_tree_at(work, explain_staging_name);
    if (pass.outcome == status::refused && pass.why == refused.why)
        refused.explanation = pass.explanation;
    else if (pass.outcome == status::refused)
        refused.explanation = "the diagnostic pass was refused for another reason ("
            + std::string(reason_name(pass.why)) + "): " + pass.explanation;
    else if (pass.outcome == status::extracted)
        refused.explanation = "the diagnostic pass was not refused: the refusal came from this run's staging "
                              "or file system, not from the archive";
    else
        refused.explanation
            = std::string("the diagnostic pass gave no explanation (") + status_name(pass.outcome) + ")";
    if (!removed)
        refused.explanation += "; its staging directory could not be removed";
    // Cut between characters: the pass's own line was printable UTF-8.
    std::size_t keep = refused.explanation.size();
    if (keep > max_explanation_bytes - 1) {
        keep = max_explanation_bytes - 1;
        while (keep > 0 && (static_cast<unsigned char>(refused.explanation[keep]) & 0xC0) == 0x80)
            --keep;
        refused.explanation.resize(keep);
    }
}

// The refusal of ARCHIVE itself, before or after its copy, with its cause as
// the explanation when one is asked for.
[[nodiscard]] result refused_input(const helper_options& options, const std::string& cause)
{
    result r;
    r.outcome = status::refused;
    r.why = reason::input;
    r.sentence = sentence_of(reason::input);
    if (options.explain)
        r.explanation = cause;
    return r;
}

// In the work directory: the archive handed over, its size judged when it
// came from standard input or was read again under the lease, the staging
// directory made, and the helper run on both. helper_ran tells whether it
// was.
[[nodiscard]] result run_in_work_directory(const helper_options& options, const std::string& archive, int source,
                                           bool from_input, std::uint64_t& size, int work,
                                           const std::string& work_path, placed_snapshot& snapshot,
                                           bool& helper_ran)
{
    helper_ran = false;
    snapshot = place_snapshot(source, from_input, size, work);
    if (!snapshot.placed)
        return failure(status::system_error, from_input ? "cannot copy standard input" : "cannot copy " + archive,
                       snapshot.error);
    if (!size_cause(size, from_input).empty())
        return refused_input(options, size_cause(size, from_input));
    if (!make_staging(work, staging_name))
        return failure(status::system_error, "cannot create the staging directory in " + work_path, errno);
    helper_ran = true;
    return snapshot.handed >= 0 ? run_handed(options, false, snapshot.handed, staging_name, work)
                                : run_helper(options, snapshot_name, staging_name, work);
}

// An extraction's staged tree re-judged from the tree itself; one that
// fails is a protocol error.
void verify_staging(result& r, int work, std::uint64_t archive_size, const std::string& work_path)
{
    fd_guard staging(openat(work, staging_name, directory_flags));
    const char* rule = nullptr;
    if (!staging.valid())
        r = failure(status::system_error, "cannot open " + work_path + "/" + staging_name, errno);
    else if (!verify_staged_tree(staging.get(), r.totals, archive_size, rule))
        r = failure(status::protocol_error, std::string("the staged tree failed verification: ") + rule, errno);
}

// The order keeps both promises: the tree is in place before it is
// announced, and nothing but the work directory's lock can be left to
// remove after the announcement, so a run that says "extracted" has
// nothing to undo, and one that cannot say it takes the tree back.
void promote_and_announce(result& r, const helper_options& options, int parent, const std::string& name, int work,
                          const std::string& work_path, const std::string& destination, bool copied)
{
    struct stat promoted{};
    // From the work directory's own descriptor: a work directory renamed
    // away and replaced meanwhile cannot put another tree in place.
    switch (promote_staging(work, parent, name, promoted)) {
    case promotion::not_examined:
        r = failure(status::system_error, "cannot examine " + work_path + "/" + staging_name, errno);
        return;
    case promotion::not_renamed: {
        const int error = errno;
        r = error == EEXIST ? failure(status::destination_exists, destination + " exists", error)
                            : failure(status::system_error, "cannot rename to " + destination, error);
        return;
    }
    case promotion::done:
        break;
    }
    int error = 0;
    std::string detail;
    if (copied && !remove_tree_at(work, snapshot_name)) {
        error = errno != 0 ? errno : EIO;
        detail = "cannot remove " + work_path + "/" + snapshot_name;
    } else if (options.announce) {
        error = options.announce(r);
        detail = "cannot write the summary";
    }
    if (error != 0) {
        const std::string problem = take_back(parent, name, promoted, work, destination);
        r = failure(status::system_error, detail, error);
        r.why = reason::none; // a full output is no full destination
        if (!problem.empty())
            r.detail += ", and " + problem;
    }
}

} // namespace

result extract_to(const helper_options& options, const std::string& archive, const std::string& destination)
{
    std::string parent_path;
    std::string name;
    if (!split_destination(destination, parent_path, name))
        return failure(status::system_error, "the destination must end in a name", EINVAL);

    // Admission before any copy: no final link (unless followed), no waiting
    // on a FIFO, only a regular file of a size the helper admits; standard
    // input is judged by its copy.
    archive_admission admitted
        = admit_archive(archive, options.follow_archive_link, options.dash_is_standard_input);
    if (admitted.outcome == archive_admission::kind::failed)
        return failure(status::system_error, admitted.detail, admitted.error);
    if (admitted.outcome == archive_admission::kind::refused)
        return refused_input(options, admitted.cause);
    const bool from_input = admitted.outcome == archive_admission::kind::standard_input;
    fd_guard source = std::move(admitted.source);
    std::uint64_t size = admitted.size;

    fd_guard parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return failure(status::system_error, "cannot open " + parent_path, errno);
    struct stat existing{};
    if (fstatat(parent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return failure(status::destination_exists, destination + " exists", EEXIST);
    if (errno != ENOENT)
        return failure(status::system_error, "cannot examine " + destination, errno);

    // Descendants of the helper whose parent dies come to this process, so
    // that they can be reaped before anything is verified; the caller's own
    // setting is back when the run returns.
    const subreaper_scope subreaper;
    if (!subreaper.engaged())
        return failure(status::system_error, "cannot become a child subreaper", errno);

    // What killed runs left beside DESTINATION goes first.
    remove_stale_work_directories(parent.get());

    work_directory work;
    if (!make_work_directory(parent.get(), work))
        return failure(status::system_error, "cannot create a work directory in " + parent_path, errno);
    const std::string work_path = parent_path + "/" + work.name;

    bool helper_ran = false;
    placed_snapshot snapshot;
    result r = run_in_work_directory(options, archive, source.get(), from_input, size, work.fd.get(), work_path,
                                     snapshot, helper_ran);
    if (r.outcome == status::refused && options.explain && helper_ran)
        explain_refusal(options, work.fd.get(), snapshot.handed, r);
    // Every helper is gone: a lease that was asked to break, or broke, may
    // have let a writer change what they read, and the run is void. Letting
    // go of it (closing the archive) lets a waiting writer go on.
    if (snapshot.handed >= 0 && helper_ran && !read_lease_held(snapshot.handed))
        r = failure(status::system_error, archive + " was opened for writing or truncated while it was extracted",
                    EBUSY);
    source.reset();
    if (r.outcome == status::extracted)
        verify_staging(r, work.fd.get(), size, work_path);
    if (r.outcome == status::extracted)
        promote_and_announce(r, options, parent.get(), name, work.fd.get(), work_path, destination,
                             snapshot.handed < 0);

    if (!remove_work_directory(parent.get(), work)) {
        const int error = errno;
        if (r.outcome == status::extracted) {
            // The tree is in place and complete; what is left is a locked-free
            // work directory that a later run beside DESTINATION removes.
            r.detail = "the work directory " + work_path + " could not be removed: " + std::strerror(error);
        } else {
            r = failure(status::system_error, "cannot remove " + work_path, error);
        }
    }
    return r;
}

bool destination_has_name(const std::string& destination)
{
    std::string parent;
    std::string name;
    return split_destination(destination, parent, name);
}

} // namespace velmora
