// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The summary line: exactly the helper's format, or nothing.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "host/host.h"

namespace {

// A line and the verdict on it. The totals matter for accepted rows only; rejected ones leave them
// empty and are held to the starting values instead.
struct line_case {
    const char* name;
    std::string line;
    bool accepted;
    velmora::summary totals;
    friend void PrintTo(const line_case& row, std::ostream* out) { *out << row.name; }
};

class SummaryLine : public ::testing::TestWithParam<line_case> {};

TEST_P(SummaryLine, ParsesExactlyTheHelpersFormat)
{
    const line_case& c = GetParam();
    // No accepted row contains a 7, so a field that parse_summary forgot to write shows up, and on
    // failure three 7s prove that nothing was stored before the line was rejected.
    velmora::summary totals{7, 7, 7};
    EXPECT_EQ(velmora::parse_summary(c.line, totals), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(totals.entries, c.totals.entries);
        EXPECT_EQ(totals.files, c.totals.files);
        EXPECT_EQ(totals.bytes, c.totals.bytes);
        // Parsing and printing must be exact inverses, which leaves a single accepted spelling for
        // each set of totals.
        EXPECT_EQ(velmora::summary_line(totals), c.line) << "printed back byte for byte";
    } else {
        EXPECT_EQ(totals.entries, 7u) << "untouched on failure";
        EXPECT_EQ(totals.files, 7u);
        EXPECT_EQ(totals.bytes, 7u);
    }
}

// The common start of a line up to the number of entries; a row goes on from there, so j +
// "03,..." tests a leading zero in that number.
const std::string j = "{\"version\":1,\"entries\":";

// The largest byte count is 2^64 - 1; one more must be rejected and not wrap to 0. More files than
// entries is refused although each number is well formed, since a file is itself an entry. The
// layout rows (space, key order, missing newline, CR, a second line) show that the line is not
// read as general JSON.
INSTANTIATE_TEST_SUITE_P(
    Lines, SummaryLine,
    ::testing::Values(
        line_case{"typical", j + "3,\"files\":2,\"bytes\":8}\n", true, {3, 2, 8}},
        line_case{"zeros", j + "0,\"files\":0,\"bytes\":0}\n", true, {0, 0, 0}},
        line_case{"largest_bytes", j + "1,\"files\":1,\"bytes\":18446744073709551615}\n", true,
                  {1, 1, 18446744073709551615ull}},
        line_case{"bytes_overflow", j + "1,\"files\":1,\"bytes\":18446744073709551616}\n", false, {}},
        line_case{"more_files_than_entries", j + "2,\"files\":3,\"bytes\":8}\n", false, {}},
        line_case{"version_2", "{\"version\":2,\"entries\":3,\"files\":2,\"bytes\":8}\n", false, {}},
        line_case{"leading_zero", j + "03,\"files\":2,\"bytes\":8}\n", false, {}},
        line_case{"negative", j + "-3,\"files\":2,\"bytes\":8}\n", false, {}},
        line_case{"plus_sign", j + "+3,\"files\":2,\"bytes\":8}\n", false, {}},
        line_case{"empty_number", j + ",\"files\":2,\"bytes\":8}\n", false, {}},
        line_case{"fraction", j + "3.0,\"files\":2,\"bytes\":8}\n", false, {}},
        line_case{"space", j + "3, \"files\":2,\"bytes\":8}\n", false, {}},
        line_case{"keys_reordered", "{\"version\":1,\"files\":2,\"entries\":3,\"bytes\":8}\n", false, {}},
        line_case{"extra_key", j + "3,\"files\":2,\"bytes\":8,\"x\":1}\n", false, {}},
        line_case{"no_newline", j + "3,\"files\":2,\"bytes\":8}", false, {}},
        line_case{"crlf", j + "3,\"files\":2,\"bytes\":8}\r\n", false, {}},
        line_case{"two_lines", j + "3,\"files\":2,\"bytes\":8}\n" + j + "3,\"files\":2,\"bytes\":8}\n", false, {}},
        line_case{"trailing_byte", j + "3,\"files\":2,\"bytes\":8}\nx", false, {}},
        line_case{"empty", "", false, {}}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
