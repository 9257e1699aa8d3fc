// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "driver/explain.h"

#include <cstdio>
#include <cstring>

#include "common/entry_names.h"
#include "common/limits.h"
#include "common/raw_name.h"
#include "extract/extract.h"
#include "extract/reader_version.h"

using enum fault_rule;

namespace {

// A text made at compile time from literal pieces and limits, each number
// written with thousands separators as the other texts write them, so that
// what a line says of a limit is the limit the code applies.
struct composed_text {
    // Counts the closing NUL: compose accepts a text of at most 159 characters.
    static constexpr std::size_t capacity = 160;
    // Zeroed from the start, so the byte after the last one written is already the NUL that
    // readers of text rely on.
    char text[capacity]{};
    std::size_t length = 0;

    // Has no bounds check of its own. compose runs it at compile time, where a write past the
    // array is not a constant expression, so a piece that is too long stops the build.
    constexpr void add(const char* piece)
    {
        while (*piece != '\0')
            text[length++] = *piece++;
    }
    // Digits come out lowest first, so they are collected in reverse and then copied back to
    // front: 1024 is gathered as "420,1" and written as "1,024".
    constexpr void add(std::uint64_t value)
    {
        // The largest 64-bit value has 20 digits and takes 6 commas, 26 characters in all.
        char reversed[32]{};
        std::size_t n = 0;
        // The loop has no condition here because the test for zero comes after a digit is stored;
        // that way the value 0 still yields "0".
        for (unsigned digits = 0;; ++digits) {
            // The comma goes in before the fourth, seventh, ... digit and not after the third, so
            // 999 gets none at its front.
            if (digits != 0 && digits % 3 == 0)
                reversed[n++] = ',';
            reversed[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
            if (value == 0)
                break;
        }
        while (n > 0)
            text[length++] = reversed[--n];
    }
};

// The parts arrive by value, so a literal decays to a pointer and picks the text overload of add,
// while a number picks the other. Being consteval, it leaves no formatting work or failure for run
// time.
template <class... Parts>
consteval composed_text compose(Parts... parts)
{
    composed_text t;
    (t.add(parts), ...);
    // A text of exactly 160 characters would fill the array and leave no NUL, hence >= and not >.
    if (t.length >= composed_text::capacity)
        throw "the text does not fit"; // not a constant expression: the build fails
    return t;
}

// Brings a limit to the parameter type of add's number overload, whatever integer type it was
// declared with.
constexpr auto u64(std::uint64_t value) { return value; }

// These objects have static storage, so the functions below may hand out pointers to their text.
// Those that begin with a verb continue a line that already names an entry; this one and
// next_size_words are complete statements about the archive.
constexpr composed_text input_words
    = compose("the snapshot is not one regular file of 1 to ", u64(max_snapshot_bytes), " bytes");
constexpr composed_text path_length_words
    = compose("has an empty path or one of more than ", u64(max_path_bytes), " bytes");
constexpr composed_text long_component_words
    = compose("has a path component of more than ", u64(max_component_bytes), " bytes");
constexpr composed_text components_words = compose("has a path of more than ", u64(max_components), " components");
constexpr composed_text raw_name_words
    = compose("has an empty name or one of more than ", u64(max_raw_name_bytes), " bytes");
constexpr composed_text capacity_words = compose("is one entry more than the ", u64(max_entries), " allowed");
constexpr composed_text size_words
    = compose("passes the limit of ", u64(max_file_size), " bytes per file or ", u64(max_total_size),
              " in all, or is a directory with a size");
constexpr composed_text ratio_words = compose("takes the total past ", u64(ratio_factor),
                                              " times the archive's size plus ", u64(ratio_allowance), " bytes");
constexpr composed_text next_size_words
    = compose("the 7-Zip header is empty or larger than ", u64(max_seven_header_bytes), " bytes");

// Appends to the line, cutting what does not fit with a visible "...".
class line_text {
public:
    // Borrows out, which must hold max_explanation_bytes + 1 bytes. The buffer is a valid empty
    // string from here on, and add keeps it terminated after each piece.
    explicit line_text(char* out) : out_(out) { out_[0] = '\0'; }

    void add(const char* text)
    {
        // Room for the text, then "..." and the newline should it be cut.
        constexpr std::size_t body = max_explanation_bytes - 1 - 3;
        // Once the line is cut, later pieces are dropped even if they are short enough to fit;
        // otherwise text would resume after the "..." as if nothing were absent.
        if (cut_)
            return;
        const std::size_t length = std::strlen(text);
        // The subtraction cannot wrap: used_ stays at or below body (1,020) until a cut, and after
        // a cut this point is not reached.
        if (length > body - used_) {
            // Never inside a UTF-8 sequence: the names are printable UTF-8.
            std::size_t keep = body - used_;
            // text[keep] is the first byte left out. If it is a continuation byte, the cut would
            // split a character, so keep moves back to that character's lead byte and the whole
            // character goes. With room for 5 bytes and "abcd" followed by a two-byte letter, keep
            // falls from 5 to 4.
            while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
                --keep;
            std::memcpy(out_ + used_, text, keep);
            used_ += keep;
            // Fits even when used_ stands at 1,020, because body left these three bytes free;
            // used_ is then 1,023 at most.
            std::memcpy(out_ + used_, "...", 3);
            used_ += 3;
            cut_ = true;
        } else {
            std::memcpy(out_ + used_, text, length);
            used_ += length;
        }
        out_[used_] = '\0';
    }

    void add_number(std::uint64_t value)
    {
        // Wide enough for a grouped 64-bit number (26 characters) and its NUL, so grouped_number
        // shortens nothing here.
        char number[32];
        static_cast<void>(grouped_number(value, number, sizeof number));
        add(number);
    }

    // "entry N `name`", numbered from 1 in the order the archive lists them;
    // a cut name says so and how long the name is.
    void add_entry(std::uint64_t index)
    {
        add("entry ");
        // The index counts from 0, the line from 1: index 0 is shown as "entry 1".
        add_number(index + 1);
        noted_name name;
        // Without a name the entry can still be found by its number, so the line goes on rather
        // than failing.
        if (!entry_name(index, name)) {
            add(" (name not read)");
            return;
        }
        add(" `");
        add(name.shown);
        add("`");
        // The dots stand outside the closing backtick so that they are not taken for part of the
        // name, as in "entry 3 `abc`... (5,000 bytes)".
        if (name.truncated) {
            add("... (");
            add_number(name.length);
            add(" bytes)");
        }
    }

    // To be called once, after the last add. It needs no check: used_ is at most 1,023, so the
    // newline lands at index 1,023 at the latest and the NUL at 1,024, the last byte of the
    // buffer.
    std::size_t finish()
    {
        out_[used_++] = '\n';
        out_[used_] = '\0';
        return used_;
    }

private:
    char* out_;
    // Bytes written so far, without the NUL; also the index at which the next piece starts.
    std::size_t used_ = 0;
    bool cut_ = false;
};

// What each phase's refusal means, for a rule without words of its own.
const char* phase_rule(refusal code)
{
    // There is no default label, so a compiler that warns about switches can point out an
    // enumerator without words. The return after the switch answers for a value that is no
    // enumerator.
    switch (code) {
    case refusal::none: return "nothing was refused";
    case refusal::limits: return "the helper could not put its resource limits or its confinement in force";
    case refusal::usage: return "the helper's command line was wrong";
    case refusal::input: return input_words.text;
    case refusal::envelope: return "the archive's outer structure failed the helper's own walk";
    case refusal::names: return "the 7-Zip header failed the name audit";
    case refusal::staging: return "the staging directory is not new, private (0700, the caller's) and empty";
    case refusal::reader_memory: return "the archive reader could not be created";
    case refusal::reader_open: return "the archive reader could not open the archive";
    case refusal::header: return "an entry header could not be read";
    case refusal::format: return "the archive reader took the archive for another format";
    case refusal::entry_kind: return "an entry is a link, a special file, sparse, encrypted or without a declared size";
    case refusal::size_limit: return "an entry passes a size limit";
    case refusal::ratio_limit: return "the archive expands past its ratio limit";
    case refusal::path: return "an entry's path is unsafe or conflicts with an earlier one";
    case refusal::create: return "an entry could not be created below staging";
    case refusal::content: return "an entry's data is corrupt, truncated, encrypted or longer than declared";
    case refusal::end_marker: return "the archive did not end cleanly";
    }
    return "unknown refusal";
}

// The words of the rules a person most often meets, said of the entry the
// rule concerns; null for a rule that has none (the phase's words and the
// rule's name are given instead).
const char* rule_words(fault_rule rule)
{
    // Each text continues "entry N `name` ", so a new one must begin with a verb and carry no full
    // stop; explain_refusal appends the rule's name in brackets.
    switch (rule) {
    case path_null: return "has a name that is not valid in the archive's encoding";
    case path_length: return path_length_words.text;
    case path_absolute: return "has an absolute path";
    case path_separator: return "has a backslash or a colon in its path";
    case path_trailing_slash: return "is a file whose path ends in a slash";
    case path_empty_component: return "has an empty component (two slashes in a row) in its path";
    case path_long_component: return long_component_words.text;
    case path_components: return components_words.text;
    case path_dot: return "has a `.` or `..` component in its path";
    case rar4_file_flags: return "continues from or into another volume";
    case rar4_file_encrypted:
    case rar5_file_encrypted: return "is encrypted";
    case rar5_split: return "continues from or into another volume";
    case rar5_record_kind: return "is a link, or has a record its header may not carry";
    case raw_name_length: return raw_name_words.text;
    case raw_name_byte: return "has a NUL byte or a backslash in its name";
    case registry_fold: return "has a path that is not valid UTF-8 or folds to more than 4,096 bytes";
    case registry_capacity: return capacity_words.text;
    case registry_budget: return "takes the recorded paths past 4,194,304 bytes";
    case registry_memory: return "could not be recorded: memory ran out";
    case seven_name_empty: return "has an empty name";
    case seven_name_backslash: return "has a backslash in its name";
    case seven_name_surrogate:
    case seven_name_low_surrogate: return "has an unpaired UTF-16 surrogate in its name";
    case seven_kind: return "has an attribute that calls it a directory where the header makes it a file, or the "
                            "other way round";
    case extract_header: return "has a header the archive reader could not read";
    case extract_format: return "was read in a format other than 7-Zip, RAR or RAR5";
    case extract_entry_kind: return "is neither a regular file nor a directory";
    case extract_symlink: return "is a symbolic link";
    case extract_hardlink: return "is a hard link";
    case extract_device: return "is a device";
    case extract_fifo: return "is a FIFO";
    case extract_socket: return "is a socket";
    case extract_entry_encrypted: return "is encrypted";
    case extract_sparse: return "is sparse";
    case extract_unsized: return "has no declared size";
    case extract_size: return size_words.text;
    case extract_ratio: return ratio_words.text;
    case extract_create: return "could not be created below staging";
    case extract_sync: return "could not be synced to disk";
    case extract_directory_data: return "is a directory with data";
    case extract_unmatched_check: return "does not match the file header the helper's own walk read";
    case extract_data: return "has data that could not be read (corrupt, truncated or encrypted) or written";
    case extract_length: return "has data of another length than its header declares";
    case extract_encrypted: return "is encrypted";
    case extract_data_crc: return "has data whose CRC-32 is not the one in its header";
    default: return nullptr;
    }
}

// Without an entry: rules about the archive as a whole.
const char* archive_words(fault_rule rule)
{
    // Unlike rule_words, these are complete statements, since no entry precedes them. Null sends
    // explain_refusal to the words of the phase.
    switch (rule) {
    case extract_no_entries: return "the archive holds no entries";
    case extract_entry_count: return "the archive reader gave another number of entries than the 7-Zip header or "
                                     "the RAR walk counted";
    case extract_encryption: return "the archive reader found encrypted entries";
    case extract_close: return "the archive reader did not close the archive cleanly";
    case registry_seed: return "the registry's hash key could not be drawn";
    case envelope_short: return "the file is too short to be a 7-Zip or RAR archive";
    case envelope_signature: return "the file is not a 7-Zip or RAR archive: it begins with neither signature";
    case envelope_marker_only: return "the file holds a RAR5 signature and nothing else";
    case rar4_main_flags: return "the archive is one volume of several, or its main header carries data";
    case rar4_encrypted_headers:
    case rar5_encrypted_headers: return "the archive is encrypted, its headers included";
    case seven_decode_encrypted: return "the archive is encrypted, its 7-Zip header included";
    case rar5_archive_flags: return "the archive is one volume of several";
    case rar4_truncated:
    case rar5_truncated:
    case rar4_no_end:
    case rar5_no_end: return "the archive ends before its end-of-archive block: it is cut short, or one volume of "
                             "several";
    case seven_start_next_offset: return "the 7-Zip header lies beyond the end of the file: it is cut short, or "
                                         "one volume of several";
    case seven_start_trailing: return "the 7-Zip header does not end exactly where the file ends";
    case seven_start_next_size: return next_size_words.text;
    default: return nullptr;
    }
}

// ASCII letters compared without case.
bool equal_ignoring_ascii_case(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        // Maps A to Z only and leaves the bytes of multi-byte UTF-8 characters alone, so names
        // that differ in the case of an accented letter compare as different here.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b))
            return false;
        // Reached only when both characters agree, so a NUL here ends both strings. Where one
        // string is shorter, its NUL has already differed from the other's character above.
        if (*a == '\0')
            return true;
    }
}

// A registry conflict, said of both entries. The registry's earlier slot is
// the earlier entry's index: every entry the extraction accepts records
// exactly one key, in order, and the first refusal ends the run.
void add_conflict(line_text& line, const fault& why)
{
    // The refused entry is the subject of the sentence, and the earlier one follows after the
    // verb.
    line.add_entry(why.entry);
    switch (why.rule) {
    case registry_same_key: {
        line.add(" has the same name as ");
        line.add_entry(why.earlier);
        noted_name a;
        noted_name b;
        // The names are compared only to choose the reason given. A truncated name shows just its
        // beginning, and equal beginnings prove nothing about the rest, so such a pair, like one
        // with an absent name, gets the general words below.
        if (entry_name(why.entry, a) && entry_name(why.earlier, b) && !a.truncated && !b.truncated) {
            // Names that look identical need no reason: the line stops at "has the same name as".
            if (std::strcmp(a.shown, b.shown) == 0)
                return;
            // For example `README` and `readme`. The narrower reason is tried before the general
            // one because it is easier to understand.
            if (equal_ignoring_ascii_case(a.shown, b.shown)) {
                line.add(" after case folding");
                return;
            }
        }
        line.add(" after Unicode normalisation and case and width folding");
        return;
    }
    // Entry 1 `a` is a file and entry 2 `a/b` follows: entry 2 lies below entry 1.
    case registry_below_file:
        line.add(" lies below ");
        line.add_entry(why.earlier);
        line.add(", which is a file");
        return;
    // The same clash in the other order: entry 1 `a/b` needs `a` as a directory, then entry 2 `a`
    // arrives as a file.
    case registry_file_needed_as_directory:
        line.add(" is a file where ");
        line.add_entry(why.earlier);
        line.add(" needs a directory");
        return;
    default:
        line.add(" conflicts with ");
        line.add_entry(why.earlier);
        return;
    }
}

} // namespace

// Needs room of at least 1, because the NUL is written even when no digit fits. A buffer that is
// too small yields the leading digits without a sign of the cut; the result is the length written,
// without the NUL.
std::size_t grouped_number(std::uint64_t value, char* out, std::size_t room)
{
    char digits[24];
    const int count = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    std::size_t used = 0;
    for (int i = 0; i < count && used + 1 < room; ++i) {
        // count - i is the number of digits still to come. For 1204 it is 3 at i = 1, which gives
        // "1,204". The second test on room allows a comma only if a digit and the NUL fit behind
        // it, so the text never ends in a comma.
        if (i > 0 && (count - i) % 3 == 0 && used + 2 < room)
            out[used++] = ',';
        out[used++] = digits[i];
    }
    out[used] = '\0';
    return used;
}

// Goes from the most specific words to the most general: two entries, one entry, the reader's
// version, the archive as a whole, the phase. The rule's name closes the line in each case where
// there is one.
std::size_t explain_refusal(refusal code, const fault& why, char* out)
{
    line_text line(out);
    const char* words = rule_words(why.rule);
    // Must come before the test for a single entry, which a conflict would also pass, losing the
    // earlier entry from the line.
    if (why.entry != no_entry && why.earlier != no_entry) {
        add_conflict(line, why);
    } else if (why.entry != no_entry) {
        line.add_entry(why.entry);
        if (words != nullptr) {
            line.add(" ");
            line.add(words);
        } else {
            // The phase's words are a statement of their own and not a continuation, so a colon
            // sets them off from the entry.
            line.add(": ");
            line.add(phase_rule(code));
        }
    } else if (why.rule == reader_version) {
        // The release found, and the ones the checks are proven against.
        char version[32];
        // The buffer is used again for each proven release below; that works because add copies
        // the text into the line at once.
        static_cast<void>(reader_version_text(running_reader_version(), version, sizeof version));
        line.add("the helper runs with libarchive ");
        line.add(version);
        line.add(", but its checks are proven against libarchive ");
        bool first = true;
        for (const int proven : modelled_reader_versions) {
            static_cast<void>(reader_version_text(proven, version, sizeof version));
            // Joins the proven releases with " or " between them, none before the first.
            if (!first)
                line.add(" or ");
            line.add(version);
            first = false;
        }
        line.add(" only");
    } else if (archive_words(why.rule) != nullptr) {
        line.add(archive_words(why.rule));
    } else {
        line.add(phase_rule(code));
    }
    // none here is fault_rule's, brought in by the using enum above, and not refusal::none. The
    // name ties the line to one exact rule even where several share the same words, as the two
    // volume rules do; on a line already cut, these adds do nothing.
    if (why.rule != none) {
        line.add(" (");
        line.add(rule_name(why.rule));
        line.add(")");
    }
    return line.finish();
}
