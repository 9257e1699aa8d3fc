// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Names that libarchive cannot convert, read while errno already holds ENOMEM
// from some earlier step. libarchive answers a failed conversion in that state
// with exit(1) and its own text; the run must still end with its refusal.
// Each row runs the helper's phases in a child process (they confine it),
// sets errno at the point the row names through the run's hooks, and the
// child reports what run_phases returned.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <sys/mman.h>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "driver/run.h"
#include "paths/registry.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/files.h"

namespace {

using enum fault_rule;

constexpr int no_entry_yet = -1; // errno is set as the extraction phase begins

// Shared between the child and the test.
struct report {
    int set_after_entry = no_entry_yet; // errno is set once this entry's registry step ends
    int registry_steps = 0;
    bool errno_was_set = false;
    bool returned = false;
    run_outcome outcome = refusal::none;
    fault why = passed;
};

void set_enomem(report& r)
{
    r.errno_was_set = true;
    errno = ENOMEM;
}

run_hooks hooks_for(report* r)
{
    run_hooks hooks;
    hooks.context = r;
    hooks.phase_begin = [](void* context, run_phase phase) {
        auto& rep = *static_cast<report*>(context);
        if (phase == run_phase::extract && rep.set_after_entry == no_entry_yet)
            set_enomem(rep);
    };
    hooks.entries.context = r;
    hooks.entries.step_end = [](void* context, entry_step step) {
        auto& rep = *static_cast<report*>(context);
        if (step != entry_step::registry)
            return;
        if (rep.registry_steps++ == rep.set_after_entry)
            set_enomem(rep);
    };
    return hooks;
}

// A file header whose version record makes libarchive's RAR5 reader append
// ";N" to the name it has just stored, converting it a second time.
rar5_header versioned_file(std::string_view name, std::uint64_t version)
{
    byte_vector record_data = vint_bytes(0);
    const byte_vector number = vint_bytes(version);
    record_data.insert(record_data.end(), number.begin(), number.end());
    rar5_file_options options;
    options.extra = rar5_record(rar5::record_version, record_data);
    return rar5_file_header(name, byte_vector{'v'}, options);
}

struct conversion_case {
    const char* name;
    byte_vector archive;
    int set_after_entry;
    run_outcome outcome;
    fault_rule refused_by;
    std::uint64_t entry;
};

TEST(NameConversion, UnconvertibleNamesAfterAnEarlierENOMEMAreRefusedByTheRun)
{
    const conversion_case cases[] = {
        // RAR5 stores UTF-8 that nothing checks: the reader converts it
        // while it reads the header.
        {"rar5 first name not UTF-8", rar5_archive().file("\xff\xfe.txt", "abc").bytes(), no_entry_yet, refusal::path,
         registry_fold, 0},
        {"rar5 name not UTF-8 after a file", rar5_archive().file("a.txt", "abc").file("b\xc3", "x").bytes(), 0,
         refusal::path, registry_fold, 1},
        {"rar5 name not UTF-8 after a directory", rar5_archive().dir("d").file("d/\x80", "x").bytes(), 0,
         refusal::path, registry_fold, 1},
        {"rar5 name not UTF-8 with a version record", rar5_archive().header(versioned_file("\xe2\x82", 3)).bytes(),
         no_entry_yet, refusal::path, registry_fold, 0},
        // RAR4's reader converts a name without the Unicode flag from the
        // locale's charset as it reads the header, and fails the header when
        // it cannot.
        {"rar4 first name not UTF-8", rar4_archive().file("\xff.txt", "abc").bytes(), no_entry_yet, refusal::header,
         extract_header, 0},
        {"rar4 name not UTF-8 after a file", rar4_archive().file("a.txt", "abc").file("\xc0\xaf", "x").bytes(), 0,
         refusal::header, extract_header, 1},
    };
    for (const conversion_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir scratch;
        write_file(scratch / "archive", c.archive);
        const std::string staging = make_staging(scratch);
        void* shared = mmap(nullptr, sizeof(report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        auto* r = new (shared) report();
        r->set_after_entry = c.set_after_entry;
        const std::string archive = scratch / "archive";
        const int status = in_child([&] {
            const run_hooks hooks = hooks_for(r);
            run_request request;
            request.snapshot_path = archive.c_str();
            request.staging_path = staging.c_str();
            request.hooks = &hooks;
            run_counts counts;
            r->outcome = run_phases(request, counts, &r->why);
            r->returned = true;
            forget_all();
            return 0;
        });
        // libarchive's own exit shows as status 1 with nothing returned.
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(r->errno_was_set);
        EXPECT_TRUE(r->returned);
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(r->why.rule, c.refused_by);
        EXPECT_EQ(r->why.entry, c.entry);
        munmap(shared, sizeof(report));
    }
}

} // namespace
