// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Shared by the decode tests: run the audit on bytes or a file and check
// what must hold after every call, passing or not.

#include <cstdint>
#include <string>

#include "builders/bytes.h"
#include "common/fault.h"

struct audit_outcome {
    bool passed = false;
    fault_rule refused_by = fault_rule::none; // the rule that refused, none when passed
    std::uint64_t declared = 0;
};

// Number of descriptors open in this process.
int open_descriptor_count();

// Runs seven_metadata on the file at path through a fresh read-only
// descriptor, and checks (as test failures) that the descriptor's offset is
// still 0 and that no descriptor, such as a temporary file, outlives the
// call.
audit_outcome audit_file(const std::string& path);

// Writes bytes to a scratch file and audits it.
audit_outcome audit_bytes(const byte_vector& bytes);

// While alive, no new descriptor can be opened: the soft RLIMIT_NOFILE stands
// at the lowest free descriptor number.
class descriptor_ceiling {
public:
    descriptor_ceiling();
    ~descriptor_ceiling();
    descriptor_ceiling(const descriptor_ceiling&) = delete;
    descriptor_ceiling& operator=(const descriptor_ceiling&) = delete;

private:
    std::uint64_t saved_soft_ = 0;
};
