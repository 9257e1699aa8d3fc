// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "host/answers.h"

#include <cctype>

// Gives the expected pairs of status and exit code, and turns one line of --json output into
// ordered names and string values. parse_answer first checks the line's newline and bytes as a
// whole, then walks it with a reader whose cursor moves forward as tokens match. A token that does
// not match ends the parse, so a cursor left halfway is not used again. White space between tokens
// is refused, because no step skips it.
const std::vector<exit_row>& exit_table()
{
    static const std::vector<exit_row> rows = {
        {"extracted", 0},     {"cancelled", 1},          {"system_error", 1},   {"refused", 2},
        {"resource_limit", 3}, {"timed_out", 4},          {"destination_exists", 5},
        {"protocol_error", 6}, {"crashed", 7},           {"usage", 64},
    };
    return rows;
}

namespace {

bool valid_utf8(const std::string& text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The lead byte alone fixes the length: 0xE2 claims three bytes, while 0x80 to 0xC1 and
        // anything above 0xF4 give 0 and fail.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
            : lead >= 0xF0 && lead <= 0xF4                                    ? 4
                                                                              : 0;
        // The subtraction cannot wrap because at is below the size, and the check keeps text[at +
        // i] in range.
        if (length == 0 || length > text.size() - at)
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
                return false;
        }
        at += length;
    }
    return true;
}

struct reader {
    const std::string& text;
    std::size_t at = 0;

    bool take(char c)
    {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }

    // A string; escapes are kept as written, since the tests compare them.
    bool string(std::string& out)
    {
        if (!take('"'))
            return false;
        out.clear();
        while (at < text.size() && text[at] != '"') {
            const auto c = static_cast<unsigned char>(text[at]);
            // In a line from parse_answer, an unterminated string fails here at the latest, on the
            // closing newline.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (at + 1 >= text.size())
                    return false;
                const char e = text[at + 1];
                if (e == 'u') {
                    if (text.size() - at < 6)
                        return false;
                    for (std::size_t i = 2; i < 6; ++i) {
                        if (!std::isxdigit(static_cast<unsigned char>(text[at + i])))
                            return false;
                    }
                    out.append(text, at, 6);
                    at += 6;
                    continue;
                }
                if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                    return false;
                // An escaped quote, backslash or slash is stored bare; b, f, n, r and t each
                // become a question mark.
                out += e == '"' || e == '\\' || e == '/' ? e : '?';
                at += 2;
                continue;
            }
            out += text[at++];
        }
        return take('"');
    }

    bool number(std::string& out)
    {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        out = text.substr(start, at - start);
        // Accepts 0 and 10 but not 007; a minus sign or a letter leaves out empty and fails too.
        return !out.empty() && (out.size() == 1 || out[0] != '0');
    }
};

} // namespace

std::optional<flat_object> parse_answer(const std::string& line)
{
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1 || !valid_utf8(line))
        return std::nullopt;
    reader r{line};
    flat_object object;
    if (!r.take('{'))
        return std::nullopt;
    // The body runs before any comma is looked for, so {} is refused, and a trailing comma fails
    // on the missing name.
    do {
        std::string name;
        std::string value;
        if (!r.string(name) || !r.take(':') || object.values.count(name) != 0)
            return std::nullopt;
        const bool number = r.at < line.size() && line[r.at] != '"';
        if (!(number ? r.number(value) : r.string(value)))
            return std::nullopt;
        object.names.push_back(name);
        object.values[name] = value;
        object.is_number[name] = number;
    } while (r.take(','));
    if (!r.take('}') || !r.take('\n') || r.at != line.size())
        return std::nullopt;
    return object;
}
