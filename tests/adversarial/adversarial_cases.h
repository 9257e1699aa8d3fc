// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The adversarial corpus: archives that attack the helper's promise, each
// with the one sentence it must be refused with (or none, for the passing
// twins) and the exact tree that may stand in staging afterwards: on a
// refusal, only what the entries before the refused one created (and, for a
// content refusal, the refused entry's own partly written file, since the
// helper never removes anything).

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "builders/bytes.h"

struct adversarial_case {
    std::string name;                           // also the test name: letters, digits, underscores
    std::function<byte_vector()> archive;       // the snapshot's bytes
    std::string sentence;                       // expected on standard error; empty: success
    std::map<std::string, std::string> staged;  // tree_of(staging) afterwards

    friend void PrintTo(const adversarial_case& c, std::ostream* os) { *os << c.name; }
};

const std::vector<adversarial_case>& adversarial_cases();

// The refusal sentences, as the helper prints them (without the newline).
namespace sentence {
inline const std::string envelope = "Archive envelope is incomplete, encrypted, unsafe, or unsupported.";
inline const std::string names = "7-Zip metadata contains invalid, ambiguous, encrypted or unsupported names.";
inline const std::string entry_kind = "Links, special files, sparse or encrypted entries are not accepted.";
inline const std::string size_limit = "Archive exceeds the per-file or total expansion limit.";
inline const std::string ratio_limit = "Archive expansion ratio exceeds the safety limit.";
inline const std::string path = "Archive contains an unsafe, duplicate or conflicting UTF-8 path.";
inline const std::string content = "Archive content is corrupt, truncated, encrypted, or exceeds its declared size.";
inline const std::string header = "Archive header is corrupt, encrypted, or unsupported.";
} // namespace sentence
