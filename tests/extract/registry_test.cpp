// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The folded path key and the path registry: folding tables, sequences of
// entries with their verdicts, the capacity and byte budget at their edges,
// and a differential run against a plain scan of the three conflict rules.

#include "common/platform.h"
#include "paths/path_key.h"
#include "paths/registry.h"

#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/faults.h"
#include "support/sanitizer.h"

namespace {

using enum fault_rule;
constexpr fault_rule accepted = fault_rule::none;

// Characters used below, as UTF-8 bytes.
#define E_ACUTE "\xC3\xA9"            // U+00E9, precomposed
#define E_COMBINING "e\xCC\x81"       // e + U+0301
#define SHARP_S "\xC3\x9F"            // U+00DF, folds to "ss"
#define CAPITAL_I_DOT "\xC4\xB0"      // U+0130, folds to i + U+0307 (2 bytes to 3)
#define FULL_A "\xEF\xBC\xA1"         // U+FF21 full-width A
#define FULL_B "\xEF\xBC\xA2"         // U+FF22
#define FULL_C "\xEF\xBC\xA3"         // U+FF23
#define FULL_SMALL_A "\xEF\xBD\x81"   // U+FF41
#define FULL_SOLIDUS "\xEF\xBC\x8F"   // U+FF0F, folds to '/'
#define HALF_KA "\xEF\xBD\xB6"        // U+FF76 half-width katakana ka
#define HALF_VOICED "\xEF\xBE\x9E"    // U+FF9E half-width voiced sound mark
#define KATAKANA_KA "\xE3\x82\xAB"    // U+30AB
#define KATAKANA_GA "\xE3\x82\xAC"    // U+30AC, ka with the voiced mark
#define IDEOGRAPHIC_SPACE "\xE3\x80\x80" // U+3000, wide form of a space

std::string fold(const std::string& path, bool& ok)
{
    std::vector<char> out(max_key_bytes + 1, '#');
    std::size_t length = 0;
    ok = fold_path_key(path.c_str(), out.data(), length);
    if (!ok)
        return {};
    EXPECT_EQ(out[length], '\0');
    EXPECT_EQ(std::strlen(out.data()), length);
    return std::string(out.data(), length);
}

// `count` characters `unit` in components of `per_component`, then ASCII
// components filling the path to exactly `bytes` bytes.
std::string padded_path(const std::string& unit, std::size_t count, std::size_t per_component, std::size_t bytes)
{
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0 && i % per_component == 0)
            s += '/';
        s += unit;
    }
    while (s.size() < bytes) {
        s += '/';
        const std::size_t room = bytes - s.size();
        s.append(room < 200 ? (room == 0 ? 1 : room) : 200, 'p');
    }
    return s;
}

struct fold_case {
    const char* name;
    std::string path;
    bool ok;
    std::string key;
};

TEST(FoldPathKey, Table)
{
    const std::string ascii_4096 = padded_path("", 0, 1, max_key_bytes);
    // 100 of U+0130 take 200 bytes and fold to 300; the rest is ASCII.
    const std::string fold_to_4096 = padded_path(CAPITAL_I_DOT, 100, 100, max_key_bytes - 100);
    const std::string fold_to_4097 = padded_path(CAPITAL_I_DOT, 100, 100, max_key_bytes - 99);
    std::string expected_4096 = fold_to_4096;
    for (std::size_t at; (at = expected_4096.find(CAPITAL_I_DOT)) != std::string::npos;)
        expected_4096.replace(at, 2, "i\xCC\x87");

    const std::vector<fold_case> cases = {
        {"ascii lower", "docs/a.txt", true, "docs/a.txt"},
        {"ascii upper", "README.TXT", true, "readme.txt"},
        {"full-width upper", FULL_A FULL_B FULL_C, true, "abc"},
        {"full-width lower", FULL_SMALL_A "b", true, "ab"},
        {"ideographic space", "a" IDEOGRAPHIC_SPACE "b", true, "a b"},
        {"full-width solidus", "a" FULL_SOLIDUS "b", true, "a/b"},
        {"precomposed accent", "caf" E_ACUTE, true, "caf" E_ACUTE},
        {"combining accent composed", "caf" E_COMBINING, true, "caf" E_ACUTE},
        {"capital with combining accent", "CAF" "E\xCC\x81", true, "caf" E_ACUTE},
        {"accent kept", "cafe", true, "cafe"},
        {"half-width ka with half-width mark", HALF_KA HALF_VOICED, true, KATAKANA_GA},
        {"half-width ka alone", HALF_KA, true, KATAKANA_KA},
        {"composed ga", KATAKANA_GA, true, KATAKANA_GA},
        {"sharp s", "Stra" SHARP_S "e", true, "strasse"},
        {"capital I with dot", CAPITAL_I_DOT, true, "i\xCC\x87"},
        {"greek with dialytika and tonos", "\xCE\x90", true, "\xCE\x90"},
        {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"last before surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
        {"first after surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
        {"smallest two-byte", "\xC2\x80", true, "\xC2\x80"},
        {"smallest three-byte", "\xE0\xA0\x80", true, "\xE0\xA0\x80"},
        {"smallest four-byte", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
        {"overlong slash", "a\xC0\xAF", false, ""},
        {"overlong two-byte C1", "\xC1\xBF", false, ""},
        {"overlong three-byte", "\xE0\x80\xAF", false, ""},
        {"overlong four-byte", "\xF0\x80\x80\xAF", false, ""},
        {"high surrogate", "\xED\xA0\x80", false, ""},
        {"low surrogate", "\xED\xBF\xBF", false, ""},
        {"truncated at end", "a\xE2\x82", false, ""},
        {"truncated before ASCII", "\xE2\x82" "b", false, ""},
        {"truncated four-byte", "\xF0\x9F\x98", false, ""},
        {"lone continuation", "\x80", false, ""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, ""},
        {"lead byte F5", "\xF5\x80\x80\x80", false, ""},
        {"byte FF", "a\xFF", false, ""},
        {"4096 ascii bytes", ascii_4096, true, ascii_4096},
        {"4097 ascii bytes", ascii_4096 + "q", false, ""},
        {"folds to 4096 bytes", fold_to_4096, true, expected_4096},
        {"folds to 4097 bytes", fold_to_4097, false, ""},
    };
    ASSERT_EQ(fold_to_4096.size(), max_key_bytes - 100);
    ASSERT_EQ(fold_to_4097.size(), max_key_bytes - 99);
    for (const fold_case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        const std::string key = fold(c.path, ok);
        ASSERT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(key, c.key);
        }
    }
}

// A path whose folded form is far over the limit though the path is within it.
// An all-ASCII path is folded without ICU; beside one non-ASCII character,
// which sends the same bytes through the ICU passes, every ASCII byte must
// fold to the same byte.
TEST(FoldPathKey, AsciiAgreesWithTheUnicodePasses)
{
    const std::string e_acute = "\xC3\xA9"; // U+00E9, already NFC and folded
    std::string all;
    for (int c = 1; c < 0x80; ++c)
        all += static_cast<char>(c);
    bool ascii_ok = false;
    bool unicode_ok = false;
    const std::string ascii = fold(all, ascii_ok);
    const std::string unicode = fold(all + e_acute, unicode_ok);
    ASSERT_TRUE(ascii_ok);
    ASSERT_TRUE(unicode_ok);
    EXPECT_EQ(ascii + e_acute, unicode);
    for (int c = 1; c < 0x80; ++c) {
        const char expected = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        EXPECT_EQ(ascii[static_cast<std::size_t>(c - 1)], expected) << c;
    }
}

// Every character of the database with a <wide> or <narrow> decomposition
// folds like that decomposition: the fold looks the property up only in the
// ranges where such characters stand, and this holds it to the whole table.
TEST(FoldPathKey, EveryWidthFormFoldsLikeItsDecomposition)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* compatibility = unorm2_getNFKDInstance(&status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::size_t width_forms = 0;
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c))
            continue;
        const auto type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
        if (type != U_DT_WIDE && type != U_DT_NARROW)
            continue;
        ++width_forms;
        UChar mapping[8];
        const std::int32_t n = unorm2_getRawDecomposition(compatibility, c, mapping, 8, &status);
        ASSERT_TRUE(U_SUCCESS(status) && n > 0) << std::hex << c;
        char form[8];
        char plain[32];
        std::int32_t form_bytes = 0;
        std::int32_t plain_bytes = 0;
        UChar unit[2];
        std::int32_t units = 0;
        U16_APPEND_UNSAFE(unit, units, c);
        u_strToUTF8(form, sizeof form, &form_bytes, unit, units, &status);
        u_strToUTF8(plain, sizeof plain, &plain_bytes, mapping, n, &status);
        ASSERT_TRUE(U_SUCCESS(status));
        bool form_ok = false;
        bool plain_ok = false;
        // A leading letter keeps a space or a lone sound mark from standing alone.
        const std::string folded_form = fold("x" + std::string(form, static_cast<std::size_t>(form_bytes)), form_ok);
        const std::string folded_plain = fold("x" + std::string(plain, static_cast<std::size_t>(plain_bytes)), plain_ok);
        ASSERT_TRUE(form_ok && plain_ok) << std::hex << c;
        EXPECT_EQ(folded_form, folded_plain) << std::hex << c;
    }
    EXPECT_GT(width_forms, 200u) << "the database should hold the full-width and half-width forms";
}

TEST(FoldPathKey, ExpansionFarOverTheLimitIsRefused)
{
    // 16 components of 127 times U+0130: 4,079 bytes in, 6,111 folded.
    const std::string path = padded_path(CAPITAL_I_DOT, 16 * 127, 127, 0);
    ASSERT_LE(path.size(), max_key_bytes);
    bool ok = true;
    (void)fold(path, ok);
    EXPECT_FALSE(ok);
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override { forget_all(); }
    void TearDown() override { forget_all(); }
};

struct step {
    std::string path;
    bool is_directory;
    fault_rule refused_by;          // accepted (none) when no rule may refuse
    std::uint64_t earlier = no_entry; // a conflict: the slot of the key it meets
};

struct sequence_case {
    const char* name;
    std::vector<step> steps;
};

// Records the path and checks the registry against the verdict: on
// acceptance one more slot holding the folded key with its kind, on refusal
// nothing changed at all.
void expect_step(const step& s)
{
    const std::size_t count = key_count;
    const std::uint64_t bytes = metadata;
    const std::vector<char*> before(keys, keys + count);

    const fault judged = remember(s.path.c_str(), s.is_directory);
    ASSERT_EQ(judged.rule, s.refused_by) << s.path;
    EXPECT_EQ(judged.earlier, s.refused_by == accepted ? no_entry : s.earlier) << s.path;
    const bool got = static_cast<bool>(judged);
    if (got) {
        ASSERT_EQ(key_count, count + 1);
        bool ok = false;
        const std::string key = fold(s.path, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(std::string(keys[count]), key);
        EXPECT_EQ(metadata, bytes + key.size() + 1);
        EXPECT_EQ(directories[count], s.is_directory ? 1 : 0);
    } else {
        ASSERT_EQ(key_count, count);
        EXPECT_EQ(metadata, bytes);
    }
    EXPECT_EQ(std::vector<char*>(keys, keys + count), before);
}

TEST_F(Registry, Sequences)
{
    const std::vector<sequence_case> cases = {
        {"case", {{"Readme.txt", false, accepted}, {"README.TXT", false, registry_same_key, 0}, {"readme.TXT", true, registry_same_key, 0}}},
        {"full width against ASCII", {{FULL_A FULL_B FULL_C, false, accepted}, {"ABC", false, registry_same_key, 0}, {"abc", false, registry_same_key, 0}}},
        {"ASCII against full width", {{"abc", false, accepted}, {FULL_A FULL_B FULL_C, false, registry_same_key, 0}}},
        {"precomposed then combining", {{"caf" E_ACUTE, false, accepted}, {"caf" E_COMBINING, false, registry_same_key, 0}}},
        {"combining then precomposed", {{"caf" E_COMBINING, false, accepted}, {"caf" E_ACUTE, false, registry_same_key, 0}}},
        {"accents kept apart", {{"caf" E_ACUTE, false, accepted}, {"cafe", false, accepted}}},
        {"half-width katakana against composed", {{HALF_KA HALF_VOICED, false, accepted}, {KATAKANA_GA, false, registry_same_key, 0}}},
        {"half-width ka against ga", {{HALF_KA, false, accepted}, {KATAKANA_GA, false, accepted}}},
        {"sharp s against ss", {{"stra" SHARP_S "e", false, accepted}, {"STRASSE", false, registry_same_key, 0}}},
        {"same directory twice", {{"docs", true, accepted}, {"docs", true, registry_same_key, 0}, {"DOCS", true, registry_same_key, 0}}},
        {"file then below it", {{"a", false, accepted}, {"a/b", false, registry_below_file, 0}}},
        {"file then deep below it", {{"a", false, accepted}, {"a/b/c/d", false, registry_below_file, 0}, {"A/b", true, registry_below_file, 0}}},
        {"file then directory below it", {{"a", false, accepted}, {"a/b", true, registry_below_file, 0}}},
        {"file below then file", {{"a/b", false, accepted}, {"a", false, registry_file_needed_as_directory, 0}, {"A", false, registry_file_needed_as_directory, 0}}},
        {"deep file then inner file", {{"a/b/c", false, accepted}, {"a/b", false, registry_file_needed_as_directory, 0}, {"a", false, registry_file_needed_as_directory, 0}}},
        {"file below then directory", {{"a/b", false, accepted}, {"a", true, accepted}}},
        {"directory then file below", {{"a", true, accepted}, {"a/b", false, accepted}, {"a/c", true, accepted}}},
        {"directory then file", {{"a", true, accepted}, {"a", false, registry_same_key, 0}}},
        {"file then directory", {{"a", false, accepted}, {"a", true, registry_same_key, 0}}},
        {"longer name then prefix", {{"ab", false, accepted}, {"a", false, accepted}, {"abc", false, accepted}}},
        {"prefix name then longer", {{"a", false, accepted}, {"ab", false, accepted}, {"a.b", false, accepted}}},
        {"case across levels", {{"Docs/Readme", false, accepted}, {"docs", false, registry_file_needed_as_directory, 0}, {"DOCS/README", false, registry_same_key, 0}, {"docs/readme/x", false, registry_below_file, 0}}},
        {"full-width solidus counts as separator", {{"a" FULL_SOLIDUS "b", false, accepted}, {"a", false, registry_file_needed_as_directory, 0}, {"a/b", false, registry_same_key, 0}, {"A/c", false, accepted}}},
        {"invalid UTF-8 refused", {
            {"ok", false, accepted},
            {"a\xC0\xAF", false, registry_fold},
            {"\xED\xA0\x80", false, registry_fold},
            {"x\xE2\x82", false, registry_fold},
            {"\xF5\x80\x80\x80", true, registry_fold},
            {"ok2", true, accepted}}},
        {"conflicts name the earlier entry", {
            {"a", true, accepted},
            {"b", false, accepted},
            {"B", false, registry_same_key, 1},
            {"b/c", false, registry_below_file, 1},
            {"x/y", false, accepted},
            {"X", false, registry_file_needed_as_directory, 2}}},
        {"folded form over the limit refused", {
            {padded_path(CAPITAL_I_DOT, 100, 100, max_key_bytes - 99), false, registry_fold},
            {padded_path(CAPITAL_I_DOT, 100, 100, max_key_bytes - 100), false, accepted}}},
    };
    for (const sequence_case& c : cases) {
        SCOPED_TRACE(c.name);
        forget_all();
        for (const step& s : c.steps) {
            expect_step(s);
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

TEST_F(Registry, ForgetAllEmptiesTheRegistry)
{
    ASSERT_TRUE(remember("a/b", false));
    ASSERT_TRUE(remember("c", true));
    forget_all();
    EXPECT_EQ(key_count, 0u);
    EXPECT_EQ(metadata, 0u);
    EXPECT_EQ(keys[0], nullptr);
    EXPECT_EQ(keys[1], nullptr);
    // Nothing of the old index remains: the same paths, and a file where a
    // directory was needed, are accepted again.
    EXPECT_TRUE(remember("a", false));
    EXPECT_TRUE(remember("c", false));
}

TEST_F(Registry, CapacityIsTenThousandKeys)
{
    char path[32];
    for (std::size_t i = 0; i < max_keys; ++i) {
        std::snprintf(path, sizeof path, "d%zu/f%zu", i % 97, i);
        ASSERT_TRUE(remember(path, i % 3 == 0)) << path;
    }
    ASSERT_EQ(key_count, max_keys);
    // Whatever comes next is refused: new names of either kind, a directory
    // already needed, and names that would otherwise collide.
    for (const step& s : std::vector<step>{{"new", false, registry_capacity}, {"new", true, registry_capacity}, {"d1", true, registry_capacity}, {"d1/f1", false, registry_capacity}}) {
        expect_step(s);
    }
}

TEST_F(Registry, ByteBudgetIsExact)
{
    // 1,024 keys of 4,095 bytes take length + 1 = 4,096 bytes each, the
    // whole budget.
    constexpr std::size_t length = max_key_bytes - 1;
    static_assert(max_key_budget % (length + 1) == 0);
    constexpr std::size_t fill = max_key_budget / (length + 1);
    auto numbered = [](std::size_t i, std::size_t bytes) {
        char head[16];
        std::snprintf(head, sizeof head, "%04zu/", i);
        std::string s = head;
        while (s.size() < bytes) {
            const std::size_t room = bytes - s.size();
            s.append(room < 200 ? room : 200, 'k');
            if (s.size() < bytes - 1)
                s += '/';
        }
        return s;
    };
    for (std::size_t i = 0; i + 1 < fill; ++i) {
        const std::string p = numbered(i, length);
        ASSERT_EQ(p.size(), length);
        ASSERT_TRUE(remember(p.c_str(), false)) << i;
    }
    ASSERT_EQ(metadata, max_key_budget - (length + 1));
    // 4,096 bytes remain: a key of 4,096 bytes needs one more and is refused,
    // one of 4,095 bytes fits exactly.
    expect_step({numbered(fill, length + 1), false, registry_budget});
    expect_step({numbered(fill, length), false, accepted});
    EXPECT_EQ(metadata, max_key_budget);
    expect_step({"z", false, registry_budget});
    expect_step({"z", true, registry_budget});
}

// Under an address-space limit, exhausted memory is an ordinary refusal that
// leaves the registry as it was; nothing throws or aborts. Run in a child so
// that the limit does not outlive the test.
TEST_F(Registry, ExhaustionIsARefusalThatChangesNothing)
{
#ifdef VELMORA_ASAN
    GTEST_SKIP() << "the sanitizer's allocator reserves more than the limit allows";
#else
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Touch the folding buffers and ICU's data before the limit.
        if (!remember("warm", false))
            _exit(10);
        std::uint64_t size = 0;
        if (!current_virtual_size(size))
            _exit(11);
        // Far less room than the byte budget would allow the keys.
        const rlimit limit{size + 1'048'576, size + 1'048'576};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(12);
        std::string path(3000, 'x');
        for (std::size_t i = 0; i < 4000; ++i) {
            std::snprintf(path.data(), 8, "%06zu", i);
            path[6] = '/';
            const std::size_t count = key_count;
            const std::uint64_t bytes = metadata;
            char* last = keys[count - 1];
            if (remember(path.c_str(), false))
                continue;
            // The first refusal must come from exhaustion, well inside the budget.
            if (metadata + path.size() + 1 > max_key_budget)
                _exit(13);
            _exit(key_count == count && metadata == bytes && keys[count - 1] == last && keys[count] == nullptr ? 0 : 14);
        }
        _exit(15); // never exhausted: the limit did not bite
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// The reference: the three rules by a scan over every recorded key.
struct scan_registry {
    std::vector<std::pair<std::string, bool>> recorded;

    bool remember(const std::string& path, bool is_directory)
    {
        bool ok = false;
        const std::string key = fold(path, ok);
        if (!ok)
            return false;
        for (const auto& [t, t_is_directory] : recorded) {
            if (t == key)
                return false;
            if (!t_is_directory && t.size() < key.size() && key.compare(0, t.size(), t) == 0 && key[t.size()] == '/')
                return false;
            if (!is_directory && key.size() < t.size() && t.compare(0, key.size(), key) == 0 && t[key.size()] == '/')
                return false;
        }
        recorded.emplace_back(key, is_directory);
        return true;
    }
};

TEST_F(Registry, AgreesWithAScanOfTheRules)
{
    // Pieces chosen to collide: case, width, composition, expansion, a
    // folded separator, and an invalid sequence now and then.
    const std::vector<std::string> pieces = {
        "a", "A", FULL_SMALL_A, FULL_A, "b", "ab", "aB", E_ACUTE, E_COMBINING, "e",
        HALF_KA HALF_VOICED, KATAKANA_GA, SHARP_S, "ss", FULL_SOLIDUS, "a" FULL_SOLIDUS "b",
    };
    std::mt19937 random(20240611);
    std::size_t accepted_steps = 0;
    std::size_t refused = 0;
    for (int round = 0; round < 40; ++round) {
        forget_all();
        scan_registry reference;
        const std::size_t steps = 200 + random() % 800;
        for (std::size_t i = 0; i < steps; ++i) {
            const std::size_t depth = 1 + random() % 5;
            std::string path;
            for (std::size_t d = 0; d < depth; ++d) {
                if (d != 0)
                    path += '/';
                const std::size_t parts = 1 + random() % 2;
                for (std::size_t p = 0; p < parts; ++p)
                    path += pieces[random() % pieces.size()];
            }
            if (random() % 200 == 0)
                path += "\xC0\xAF";
            const bool is_directory = random() % 3 == 0;
            const bool expected = reference.remember(path, is_directory);
            const bool got = static_cast<bool>(remember(path.c_str(), is_directory));
            ASSERT_EQ(got, expected) << "round " << round << " step " << i << ": " << path << (is_directory ? " (dir)" : "");
            ASSERT_EQ(key_count, reference.recorded.size());
            (got ? accepted_steps : refused) += 1;
        }
    }
    // The sequences must exercise both outcomes in earnest.
    EXPECT_GT(accepted_steps, 2000u);
    EXPECT_GT(refused, 2000u);
}

} // namespace
