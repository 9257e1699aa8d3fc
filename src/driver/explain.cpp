// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "driver/explain.h"

#include <cstdio>
#include <cstring>

#include "common/entry_names.h"

namespace {

// Appends to the line, cutting what does not fit with a visible "...".
class line_text {
public:
    explicit line_text(char* out) : out_(out) { out_[0] = '\0'; }

    void add(const char* text)
    {
        const std::size_t length = std::strlen(text);
        // Room for the text, then "..." and the newline should it be cut.
        constexpr std::size_t body = max_explanation_bytes - 1 - 3;
        if (cut_)
            return;
        if (length > body - used_) {
            std::memcpy(out_ + used_, text, body - used_);
            used_ = body;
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
        char number[32];
        static_cast<void>(grouped_number(value, number, sizeof number));
        add(number);
    }

    // "entry N `name`", numbered from 1 in the order the phase read them;
    // a cut name says so and how long the name is.
    void add_entry(std::uint64_t index)
    {
        add("entry ");
        add_number(index + 1);
        noted_name name;
        if (!entry_name(index, name)) {
            add(" (name not read)");
            return;
        }
        add(" `");
        add(name.shown);
        add("`");
        if (name.truncated) {
            add("... (");
            add_number(name.length);
            add(" bytes, cut)");
        }
    }

    std::size_t finish()
    {
        out_[used_++] = '\n';
        out_[used_] = '\0';
        return used_;
    }

private:
    char* out_;
    std::size_t used_ = 0;
    bool cut_ = false;
};

// What each phase's refusal means, in the words of its rule.
const char* phase_rule(refusal code)
{
    switch (code) {
    case refusal::none: return "nothing was refused";
    case refusal::limits: return "the helper could not put its resource limits or its confinement in force";
    case refusal::usage: return "the helper's command line was wrong";
    case refusal::input: return "the snapshot is not one regular file of 1 to 268,435,456 bytes";
    case refusal::envelope: return "the archive's outer structure failed the helper's own walk";
    case refusal::names: return "the 7-Zip header failed the name audit";
    case refusal::staging: return "the staging directory is not new, private (0700, the caller's) and empty";
    case refusal::reader_memory: return "the archive reader could not be created";
    case refusal::reader_open: return "the archive reader could not open the archive";
    case refusal::header: return "the next entry header could not be read";
    case refusal::format: return "the archive reader took the archive for another format";
    case refusal::entry_kind: return "is a link, a special file, sparse, encrypted or without a declared size";
    case refusal::size_limit: return "passes the limit of 134,217,728 bytes per file or 536,870,912 in all";
    case refusal::ratio_limit: return "takes the total past 200 times the archive's size plus 16,777,216 bytes";
    case refusal::path: return "has a path that is unsafe or conflicts with an earlier entry";
    case refusal::create: return "could not be created below staging";
    case refusal::content: return "has data that is corrupt, truncated, encrypted or longer than declared, or could not be written";
    case refusal::end_marker: return "the archive did not end cleanly, or fewer entries were read than declared";
    }
    return "unknown refusal";
}

// Refusals that concern the entry the extraction was taking.
bool about_entry(refusal code)
{
    switch (code) {
    case refusal::entry_kind:
    case refusal::size_limit:
    case refusal::ratio_limit:
    case refusal::path:
    case refusal::create:
    case refusal::content: return true;
    default: return false;
    }
}

} // namespace

std::size_t grouped_number(std::uint64_t value, char* out, std::size_t room)
{
    char digits[24];
    const int count = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    std::size_t used = 0;
    for (int i = 0; i < count && used + 1 < room; ++i) {
        if (i > 0 && (count - i) % 3 == 0 && used + 2 < room)
            out[used++] = ',';
        out[used++] = digits[i];
    }
    out[used] = '\0';
    return used;
}

std::size_t explain_refusal(refusal code, char* out)
{
    line_text line(out);
    std::uint64_t last = 0;
    const bool entry_read = last_noted_entry(last);
    if (about_entry(code) && entry_read) {
        line.add_entry(last);
        line.add(" ");
        line.add(phase_rule(code));
    } else if (about_entry(code)) {
        line.add("an entry ");
        line.add(phase_rule(code));
    } else if (code == refusal::header && entry_read) {
        line.add(phase_rule(code));
        line.add(", after ");
        line.add_entry(last);
    } else {
        line.add(phase_rule(code));
    }
    return line.finish();
}
