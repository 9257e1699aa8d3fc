// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// run_phases itself, in a child process (it confines the process), seen
// through its hooks: every phase that runs is announced in order, begins and
// ends once, and the last one to end is the one whose fault decides; the
// entry steps are seen inside extraction only. The same table of combined
// faults as the helper's end-to-end phase-order test, both as the helper
// runs it (from paths) and as the full-extraction fuzzer does (descriptors
// of a process the caller confined).

#include <gtest/gtest.h>

#include <cstddef>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "common/sandbox.h"
#include "driver/phase_order_cases.h"
#include "driver/run.h"
#include "support/child.h"
#include "support/files.h"

namespace {

// One hook call, written by the child into memory it shares with the test.
struct event {
    enum kind_type : unsigned char { begin, end, step_begin, step_end } kind;
    run_phase phase;
    run_outcome outcome;
    entry_step step;
};

struct record {
    std::size_t count = 0;
    event events[128];
    run_outcome returned = refusal::none;
    run_counts counts;

    void add(const event& e)
    {
        if (count < std::size(events))
            events[count] = e;
        ++count; // more than fit shows as a count the test refuses
    }
};

// The hooks touch only the shared record: no system call, so they work as
// well under the confinement as before it.
run_hooks recording(record* into)
{
    run_hooks hooks;
    hooks.context = into;
    hooks.phase_begin = [](void* r, run_phase p) { static_cast<record*>(r)->add({event::begin, p, {}, {}}); };
    hooks.phase_end = [](void* r, run_phase p, run_outcome o) { static_cast<record*>(r)->add({event::end, p, o, {}}); };
    hooks.entries.context = into;
    hooks.entries.step_begin
        = [](void* r, entry_step s) { static_cast<record*>(r)->add({event::step_begin, {}, {}, s}); };
    hooks.entries.step_end = [](void* r, entry_step s) { static_cast<record*>(r)->add({event::step_end, {}, {}, s}); };
    return hooks;
}

// The record in memory the child's writes reach.
class shared_record {
public:
    shared_record()
    {
        void* at = mmap(nullptr, sizeof(record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED)
            record_ = new (at) record();
    }
    ~shared_record()
    {
        if (record_ != nullptr)
            munmap(record_, sizeof(record));
    }
    shared_record(const shared_record&) = delete;
    shared_record& operator=(const shared_record&) = delete;

    [[nodiscard]] record* get() const { return record_; }

private:
    record* record_ = nullptr;
};

// The phase whose fault gives outcome; extraction for success.
run_phase deciding_phase(run_outcome outcome)
{
    switch (outcome) {
    case refusal::limits: return run_phase::limits;
    case refusal::usage: return run_phase::usage;
    case refusal::input: return run_phase::input;
    case refusal::envelope: return run_phase::envelope;
    case refusal::names: return run_phase::names;
    case refusal::staging: return run_phase::staging;
    default: return run_phase::extract;
    }
}

bool sets_up_process(run_phase phase)
{
    return phase == run_phase::limits || phase == run_phase::seed || phase == run_phase::confine;
}

enum class mode { helper, caller_confined };

// Runs the pair in a child the way the helper or the fuzzer does, and
// returns the child's exit status (0 when it ran to the end).
int run_in_child(mode how, const std::string& archive, const std::string& staging, record* into)
{
    return in_child([&] {
        const run_hooks hooks = recording(into);
        run_request request;
        request.hooks = &hooks;
        if (how == mode::helper) {
            request.snapshot_path = archive.c_str();
            request.staging_path = staging.c_str();
        } else {
            // As the fuzzer sets itself up: both opened as the helper opens
            // them, and the whole confinement in force on that staging.
            request.confined_by_caller = true;
            request.snapshot_fd = open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            request.staging_fd = open(staging.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
            if (!confine_to_staging(request.staging_fd))
                return 10;
        }
        into->returned = run_phases(request, into->counts);
        return 0;
    });
}

TEST(RunPhases, HooksSeeEachPhaseInOrderUpToTheOneThatDecides)
{
    for (const mode how : {mode::helper, mode::caller_confined}) {
        for (const phase_order_archive& a : phase_order_archives()) {
            for (const phase_order_staging& st : phase_order_stagings()) {
                SCOPED_TRACE(std::string(how == mode::helper ? "helper: " : "caller confined: ") + a.name
                             + " with staging " + st.name);
                scratch_dir scratch;
                const std::string archive = a.make(scratch);
                const std::string staging = st.make(scratch);
                const shared_record shared;
                record* const r = shared.get();
                ASSERT_NE(r, nullptr);
                ASSERT_EQ(run_in_child(how, archive, staging, r), 0);
                ASSERT_LE(r->count, std::size(r->events));

                const run_outcome expected = phase_order_outcome(a, st);
                EXPECT_EQ(r->returned, expected);
                const run_phase last = deciding_phase(expected);

                // Begin and end of each phase from the first to the deciding
                // one, in order; only the deciding phase ends with a fault.
                std::vector<run_phase> want;
                for (std::size_t i = 0; i <= static_cast<std::size_t>(last); ++i) {
                    const auto phase = static_cast<run_phase>(i);
                    if (how == mode::helper || !sets_up_process(phase))
                        want.push_back(phase);
                }
                std::size_t next = 0;
                bool open = false;
                std::size_t steps = 0;
                for (std::size_t i = 0; i < r->count; ++i) {
                    const event& e = r->events[i];
                    if (e.kind == event::step_begin || e.kind == event::step_end) {
                        // Inside extraction, path policy then registry per entry.
                        EXPECT_TRUE(open && next > 0 && want[next - 1] == run_phase::extract) << "event " << i;
                        const bool path_policy = (steps % 4) < 2;
                        EXPECT_EQ(e.step, path_policy ? entry_step::path_policy : entry_step::registry) << "event " << i;
                        EXPECT_EQ(e.kind, steps % 2 == 0 ? event::step_begin : event::step_end) << "event " << i;
                        ++steps;
                        continue;
                    }
                    if (e.kind == event::begin) {
                        ASSERT_FALSE(open) << "event " << i;
                        ASSERT_LT(next, want.size()) << "event " << i;
                        EXPECT_EQ(e.phase, want[next]) << "event " << i;
                        ++next;
                        open = true;
                    } else {
                        ASSERT_TRUE(open) << "event " << i;
                        EXPECT_EQ(e.phase, want[next - 1]) << "event " << i;
                        EXPECT_EQ(e.outcome, next == want.size() ? expected : refusal::none) << "event " << i;
                        open = false;
                    }
                }
                EXPECT_EQ(next, want.size());
                EXPECT_FALSE(open);
                // The sample's three entries each pass both steps; the
                // other archives are refused before any path is looked at.
                EXPECT_EQ(steps, expected == refusal::none ? 3U * 4U : 0U);
                if (expected == refusal::none) {
                    EXPECT_EQ(r->counts.files, 2U);
                    EXPECT_EQ(r->counts.bytes, 8U);
                    EXPECT_EQ(tree_of(staging).size(), 3U);
                }
            }
        }
    }
}

// A run without a command line's operands is refused in the usage phase,
// after the limits and before anything is opened.
TEST(RunPhases, MissingOperandsAreUsageAfterTheLimits)
{
    const shared_record shared;
    record* const r = shared.get();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(in_child([&] {
                  const run_hooks hooks = recording(r);
                  run_request request;
                  request.hooks = &hooks;
                  request.snapshot_path = "/nonexistent";
                  r->returned = run_phases(request, r->counts);
                  return 0;
              }),
              0);
    EXPECT_EQ(r->returned, refusal::usage);
    ASSERT_EQ(r->count, 4U);
    EXPECT_EQ(r->events[0].phase, run_phase::limits);
    EXPECT_EQ(r->events[1].outcome, refusal::none);
    EXPECT_EQ(r->events[2].phase, run_phase::usage);
    EXPECT_EQ(r->events[3].outcome, refusal::usage);
}

} // namespace
