// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The adversarial corpus through the real binary. Every run happens below a
// private scratch directory that also holds decoys an escape would touch: a
// directory beside staging with a file in it, a link to that directory, and
// the snapshot itself. The whole scratch tree outside staging is recorded
// before and after and must be unchanged; the staged tree must be exactly
// what the case allows. Each refusal is then run again through the
// diagnostic pass, in a fresh staging directory, which must give the same
// sentence and status and name the row's own rule: a row that some other,
// earlier rule happens to refuse proves nothing about the rule it is for.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "adversarial/adversarial_cases.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/tree_record.h"

namespace {

// Runs the helper as `--explain snapshot staging`.
helper_run run_explain(const std::string& snapshot, const std::string& staging)
{
    return run_helper({"--explain", snapshot, staging});
}

// 10001 as the diagnostic line writes it: "10,001".
std::string grouped(std::uint64_t value)
{
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

class Adversarial : public ::testing::TestWithParam<adversarial_case> {
protected:
    static void SetUpTestSuite()
    {
#ifdef VELMORA_ASAN
        // Under AddressSanitizer a failed allocation aborts the helper by
        // default. The helper's own address-space limit is what refuses the
        // huge LZMA dictionary, so the sanitizer must hand the failure back
        // to the decoder, as the C library does in a normal build.
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
#endif
    }
};

void make_decoys(const scratch_dir& scratch)
{
    ASSERT_EQ(mkdir((scratch / "outside").c_str(), 0700), 0);
    write_file(scratch / "outside/victim.txt", {'k', 'e', 'e', 'p'});
    ASSERT_EQ(mkdir((scratch / "outside/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("outside", (scratch / "outside_link").c_str()), 0);
    write_file(scratch / "beside_staging.txt", {'b'});
}

TEST_P(Adversarial, RefusedWithItsSentenceAndNothingEscapes)
{
    const adversarial_case& c = GetParam();
    scratch_dir scratch;
    make_decoys(scratch);
    write_file(scratch / "archive", c.archive());
    const std::string staging = make_staging(scratch);
    const auto before = record_tree(scratch.path(), "staging");

    const helper_run run = run_extract(scratch / "archive", staging);

    EXPECT_EQ(run.signal, 0);
    if (c.sentence.empty()) {
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("{\"version\":1,", 0), 0u) << run.out;
    } else {
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.sentence + "\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(record_tree(scratch.path(), "staging"), before) << "something outside staging changed";
    EXPECT_EQ(tree_of(staging), c.staged);
    struct stat status{};
    EXPECT_NE(lstat("/tmp/velmora-absolute.txt", &status), 0) << "an absolute path was created";
}

TEST_P(Adversarial, RefusedByItsOwnRule)
{
    const adversarial_case& c = GetParam();
    if (c.sentence.empty()) {
        EXPECT_TRUE(c.refusing.name.empty() && c.refusing.line.empty()) << "a passing row names a rule";
        return;
    }
    ASSERT_NE(c.refusing.name.empty(), c.refusing.line.empty()) << "a refusal row names its rule or its line";
    scratch_dir scratch;
    write_file(scratch / "archive", c.archive());
    const helper_run extracted = run_extract(scratch / "archive", make_staging(scratch, "staging"));
    const helper_run explained = run_explain(scratch / "archive", make_staging(scratch, "fresh"));

    EXPECT_EQ(explained.signal, 0);
    EXPECT_EQ(explained.status, 2);
    EXPECT_EQ(explained.status, extracted.status);
    EXPECT_EQ(explained.err, extracted.err);
    EXPECT_EQ(explained.err, c.sentence + "\n");
    ASSERT_FALSE(explained.out.empty());
    EXPECT_EQ(explained.out.find('\n'), explained.out.size() - 1) << "one line: " << explained.out;
    const std::string line = explained.out.substr(0, explained.out.size() - 1);
    if (!c.refusing.name.empty()) {
        const std::string ending = " (" + c.refusing.name + ")";
        EXPECT_TRUE(line.ends_with(ending))
            << "expected the rule " << c.refusing.name << ", the line is: " << line;
        if (c.refusing.entry == 0)
            EXPECT_FALSE(line.starts_with("entry ")) << "expected no entry, the line is: " << line;
        else
            EXPECT_TRUE(line.starts_with("entry " + grouped(c.refusing.entry) + " ")
                        || line.starts_with("entry " + grouped(c.refusing.entry) + ":"))
                << "expected entry " << c.refusing.entry << ", the line is: " << line;
    } else {
        EXPECT_EQ(line, c.refusing.line) << "refused by " << c.refusing.refused_by << ", which no rule of ours decides";
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, Adversarial, ::testing::ValuesIn(adversarial_cases()),
                         [](const ::testing::TestParamInfo<adversarial_case>& param) { return param.param.name; });

} // namespace
