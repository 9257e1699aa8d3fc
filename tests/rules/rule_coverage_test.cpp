// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Every rule of the fault table is named: by a test or a fuzz target, which
// writes it as fault_rule::<rule>, as its stable name in quotes, or (in a
// file that says `using enum fault_rule`) as the bare enumerator; or by the
// checked-in list of backstops (backstops.txt), each with its reason. A rule
// added without a row, a listed backstop that a test now reaches, and a
// listed name that is no rule all fail here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/fault.h"

namespace {

struct rule_entry {
    const char* enumerator;
    const char* name;
};

const std::vector<rule_entry>& all_rules()
{
    static const std::vector<rule_entry> rules = {
#define VELMORA_RULE_ENTRY(rule, name) {#rule, name},
        VELMORA_FAULT_RULES(VELMORA_RULE_ENTRY)
#undef VELMORA_RULE_ENTRY
    };
    return rules;
}

std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool identifier_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// word occurs in text with no identifier character on either side.
bool has_token(const std::string& text, const std::string& word)
{
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool open_before = at == 0 || !identifier_char(text[at - 1]);
        const std::size_t end = at + word.size();
        const bool open_after = end == text.size() || !identifier_char(text[end]);
        if (open_before && open_after)
            return true;
    }
    return false;
}

// The test and fuzz sources, this file and the list left out.
const std::vector<std::pair<std::string, std::string>>& sources()
{
    static const std::vector<std::pair<std::string, std::string>> files = [] {
        std::vector<std::pair<std::string, std::string>> found;
        for (const char* folder : {"tests", "fuzz"}) {
            for (const auto& item :
                 std::filesystem::recursive_directory_iterator(std::filesystem::path(VELMORA_SOURCE_DIR) / folder)) {
                const std::string extension = item.path().extension().string();
                if (!item.is_regular_file() || (extension != ".cpp" && extension != ".h"))
                    continue;
                if (item.path().filename() == "rule_coverage_test.cpp")
                    continue;
                found.emplace_back(item.path().string(), contents(item.path()));
            }
        }
        return found;
    }();
    return files;
}

// The files that name the rule.
std::vector<std::string> naming(const rule_entry& rule)
{
    std::vector<std::string> files;
    for (const auto& [path, text] : sources()) {
        const bool qualified = has_token(text, std::string("fault_rule::") + rule.enumerator);
        const bool quoted = text.find(std::string("\"") + rule.name + "\"") != std::string::npos;
        const bool bare = text.find("using enum fault_rule") != std::string::npos && has_token(text, rule.enumerator);
        if (qualified || quoted || bare)
            files.push_back(path);
    }
    return files;
}

// The listed backstops: name to reason.
std::map<std::string, std::string> backstops()
{
    std::map<std::string, std::string> listed;
    std::istringstream lines(contents(std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/rules/backstops.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t tab = line.find('\t');
        const std::string name = line.substr(0, tab);
        EXPECT_FALSE(listed.contains(name)) << name << " is listed twice";
        listed[name] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
    return listed;
}

TEST(RuleCoverage, TheSourcesAreFound)
{
    // Without them every rule would look unnamed, or, were the scan broken
    // the other way, named: both must be seen to work.
    ASSERT_GT(sources().size(), 20u);
    EXPECT_TRUE(naming({"extract_size", "extract.size"}).size() > 0);
    EXPECT_TRUE(naming({"no_such_rule", "no.such_rule"}).empty());
}

TEST(RuleCoverage, EveryRuleIsNamedOrAListedBackstop)
{
    const std::map<std::string, std::string> listed = backstops();
    for (const rule_entry& rule : all_rules()) {
        if (std::string(rule.enumerator) == "none")
            continue;
        SCOPED_TRACE(rule.name);
        const std::vector<std::string> files = naming(rule);
        const auto backstop = listed.find(rule.name);
        if (backstop == listed.end()) {
            EXPECT_FALSE(files.empty()) << rule.name
                                        << " is named by no test or fuzz target: add a row, or list it in "
                                           "tests/rules/backstops.txt with the reason no row reaches it";
        } else {
            EXPECT_TRUE(files.empty()) << rule.name << " is listed as a backstop but named in " << files.front()
                                       << ": remove it from the list";
            EXPECT_GE(backstop->second.size(), 40u) << rule.name << " is listed without its reason";
        }
    }
}

TEST(RuleCoverage, EveryListedBackstopIsARule)
{
    std::set<std::string> names;
    for (const rule_entry& rule : all_rules())
        names.insert(rule.name);
    for (const auto& [name, reason] : backstops())
        EXPECT_TRUE(names.contains(name)) << name << " in tests/rules/backstops.txt is no rule of common/fault.h";
}

} // namespace
