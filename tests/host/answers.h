// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// velmora-extract's answers as a program reads them: the exit-status table
// that --help, the manual page and the README must all show, and a strict
// reader of the one-line --json answer.

#include <map>
#include <optional>
#include <string>
#include <vector>

// One row of the exit-status table: the "status" of the --json answer and
// the exit status that goes with it.
struct exit_row {
    std::string key;
    int exit;
    friend bool operator==(const exit_row&, const exit_row&) = default;
    friend bool operator<(const exit_row& a, const exit_row& b) { return a.exit != b.exit ? a.exit < b.exit : a.key < b.key; }
};

// The table, in order of exit status.
const std::vector<exit_row>& exit_table();

// A JSON object of string and number members as read by parse_answer: the
// member names in order, and each value (numbers as their digits).
struct flat_object {
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> is_number;
};

// Reads exactly one JSON object of strings and non-negative integers,
// followed by one newline and nothing else; std::nullopt for anything else
// (including invalid UTF-8, raw control characters and repeated names).
std::optional<flat_object> parse_answer(const std::string& line);
