// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "host/archive_input.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/posix.h"

namespace velmora {

namespace {

// Judges an archive path or standard input, copies a stream into a new file, and words sizes,
// counts and names for people. For a path, admit_archive settles both kind and size before it
// hands back the open descriptor. For standard input it hands back only a descriptor:
// copy_stream_snapshot then learns the size, and size_cause must judge that afterwards with
// from_input set. Causes are passed as strings, and an empty one means nothing stands against the
// archive.
constexpr std::size_t stream_chunk = 65'536;
constexpr std::uint64_t mebibyte = 1'048'576;

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t value)
{
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: in 1234567
        // before index 1 (six left) and index 4 (three left). The test on i keeps 123456 from
        // starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// What kind of file status describes, for a person; empty for a regular file.
std::string kind_cause(const struct stat& status)
{
    switch (status.st_mode & S_IFMT) {
    case S_IFREG: return "";
    case S_IFLNK: return "the archive is a symbolic link, which is not followed";
    case S_IFDIR: return "the archive is a directory";
    case S_IFIFO: return "the archive is a FIFO";
    case S_IFCHR:
    case S_IFBLK: return "the archive is a device";
    case S_IFSOCK: return "the archive is a socket";
    default: return "the archive is not a regular file";
    }
}

// "1 entry", "2 entries".
std::string counted(std::uint64_t n, const char* one, const char* many)
{
    return grouped(n) + " " + (n == 1 ? one : many);
}

archive_admission refused(std::string cause)
{
    archive_admission a;
    a.outcome = archive_admission::kind::refused;
    a.cause = std::move(cause);
    return a;
}

archive_admission failed(int error, std::string detail)
{
    archive_admission a;
    a.outcome = archive_admission::kind::failed;
    a.error = error;
    a.detail = std::move(detail);
    return a;
}

} // namespace

std::string size_cause(std::uint64_t size, bool from_input)
{
    if (size == 0)
        return from_input ? "standard input is empty (0 bytes)" : "the archive is empty (0 bytes)";
    // The limit itself is admitted; one byte more is not.
    if (size <= max_archive_size)
        return "";
    // A copy stops one byte past the limit: the stream's own size is unknown.
    if (from_input)
        return "standard input holds more than 256 MiB (268,435,456 bytes)";
    // Tenths of a MiB rounded up, so that a size just past the limit never
    // reads as the limit itself.
    const std::uint64_t tenths = (size / mebibyte) * 10 + ((size % mebibyte) * 10 + mebibyte - 1) / mebibyte;
    // For 268,435,457 bytes the whole part gives 2560 tenths and the one byte left over rounds up
    // to 1, so 2561 is shown as 256.1 MiB.
    char shown[48];
    std::snprintf(shown, sizeof shown, "%llu.%llu MiB", static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10));
    return std::string("the archive is larger than 256 MiB (268,435,456 bytes): ") + shown + " (" + grouped(size)
        + " bytes)";
}

archive_admission admit_archive(const std::string& archive, bool follow_link, bool dash_is_input)
{
    // Without dash_is_input, "-" is looked up as a path like any other.
    if (dash_is_input && archive == "-") {
        archive_admission a;
        // A duplicate, so that source owns a descriptor of its own and closing it leaves
        // descriptor 0 open.
        a.source.reset(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
        if (!a.source.valid())
            return failed(errno, "cannot read standard input");
        a.outcome = archive_admission::kind::standard_input;
        return a;
    }
    // The kind first, without opening anything that is no regular file (a
    // device may act on an open); the open's own fstat then decides.
    struct stat named{};
    if ((follow_link ? stat(archive.c_str(), &named) : lstat(archive.c_str(), &named)) != 0)
        return failed(errno, "cannot open " + archive);
    if (std::string cause = kind_cause(named); !cause.empty())
        return refused(cause);
    archive_admission a;
    // O_NONBLOCK keeps the open from waiting should a FIFO have taken the file's place since the
    // check above.
    a.source.reset(open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
    // Replaced meanwhile by a final link (ELOOP) or a socket (ENXIO).
    if (!a.source.valid() && errno == ELOOP)
        return refused("the archive is a symbolic link, which is not followed");
    if (!a.source.valid() && errno == ENXIO)
        return refused("the archive is a socket");
    if (!a.source.valid())
        return failed(errno, "cannot open " + archive);
    struct stat opened{};
    if (fstat(a.source.get(), &opened) != 0)
        return failed(errno, "cannot examine " + archive);
    // Judged again on the opened object, which is the one that will be read: a directory or FIFO
    // swapped in after the first check can open without error and is refused here.
    if (std::string cause = kind_cause(opened); !cause.empty())
        return refused(cause);
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    if (std::string cause = size_cause(size, false); !cause.empty())
        return refused(cause);
    a.outcome = archive_admission::kind::file;
    a.size = size;
    return a;
}

bool copy_stream_snapshot(int source, int directory, const char* name, std::uint64_t& size)
{
    fd_guard target(openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid())
        return false;
    std::vector<char> buffer(stream_chunk);
    size = 0;
    // One byte more than the limit tells a stream that is too large.
    while (size <= max_archive_size) {
        // At least 1 inside the loop, so want is never 0 and a read of 0 bytes can only mean the
        // end of the stream. With size at the limit, room is 1 and that one byte ends the loop.
        const std::uint64_t room = max_archive_size + 1 - size;
        const std::size_t want = room < stream_chunk ? static_cast<std::size_t>(room) : stream_chunk;
        const ssize_t got = retry_interrupted([&] { return read(source, buffer.data(), want); });
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (!write_all(target.get(), buffer.data(), static_cast<std::size_t>(got)))
            return false;
        size += static_cast<std::uint64_t>(got);
    }
    // True also for a stream past the limit, so the caller has to judge size.
    return target.close_checked();
}

std::string readable_size(std::uint64_t bytes)
{
    if (bytes < 1'024)
        return counted(bytes, "byte", "bytes");
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1'024.0;
    std::size_t unit = 0;
    // From 1,023.95 on, one decimal would print 1024.0: 1,048,575 bytes, about 1,023.999 KiB,
    // become 1.0 MiB. TiB is the last unit, and larger values stay in it.
    while (value >= 1'023.95 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1'024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string summary_sentence(const summary& totals, const std::string& destination)
{
    return "Extracted " + counted(totals.entries, "entry", "entries") + " (" + counted(totals.files, "file", "files")
        + ", " + readable_size(totals.bytes) + ") into " + destination;
}

std::string shown_name(const std::string& name)
{
    std::string out;
    for (std::size_t at = 0; at < name.size();) {
        char32_t point = 0;
        const std::size_t length = utf8_sequence(name, at, point);
        char escape[12];
        if (length == 0) {
            // Through unsigned char first: where char is signed, byte 0xFF would otherwise widen
            // to FFFFFFFF. Only this one byte is consumed, so decoding resumes at the next.
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(name[at])));
            out += escape;
            ++at;
            continue;
        }
        // Doubled so that a backslash typed in the name cannot be mistaken for the start of an
        // escape.
        if (point == '\\') {
            out += "\\\\";
        } else if (shown_as_escape(point)) {
            // Four digits are the minimum; a code point above FFFF takes five or six, which still
            // fits in escape.
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(point));
            out += escape;
        } else {
            out.append(name, at, length);
        }
        at += length;
    }
    return out;
}

} // namespace velmora
