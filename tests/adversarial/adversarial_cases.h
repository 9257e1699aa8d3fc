// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The adversarial corpus: archives that attack the helper's promise, each
// with the one sentence it must be refused with (or none, for the passing
// twins) and the exact tree that may stand in staging afterwards: on a
// refusal, only what the entries before the refused one created (and, for a
// content refusal, the refused entry's own partly written file, since the
// helper never removes anything).

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "builders/bytes.h"
#include "support/sentences.h"

// Which rule refused a row: its stable name as the diagnostic pass prints
// it, or, where no rule of ours decides the refusal (a resource limit of the
// process, a phase that leaves no fault), what refused it instead and the
// whole line the diagnostic pass prints for that (which may still end with
// the rule that reported the failure, as any unreadable data would).
struct refusing_rule {
    std::string name;       // "module.rule"; empty when none records the refusal
    std::uint64_t entry;    // the refused entry, from 1 as the line counts; 0: the archive as a whole
    std::string refused_by; // without a rule: the limit or phase that refused
    std::string line;       // without a rule: the diagnostic line, without its newline
};

inline refusing_rule rule(std::string name, std::uint64_t entry = 0) { return {std::move(name), entry, {}, {}}; }
inline refusing_rule no_rule(std::string refused_by, std::string line)
{
    return {{}, 0, std::move(refused_by), std::move(line)};
}

struct adversarial_case {
    std::string name;                           // also the test name: letters, digits, underscores
    std::function<byte_vector()> archive;       // the snapshot's bytes
    std::string sentence;                       // expected on standard error; empty: success
    std::map<std::string, std::string> staged;  // tree_of(staging) afterwards
    refusing_rule refusing{};                   // for a refusal: the rule that refused it

    friend void PrintTo(const adversarial_case& c, std::ostream* os) { *os << c.name; }
};

const std::vector<adversarial_case>& adversarial_cases();

// The refusal sentences, as the helper prints them (without the newline):
// the driver's own table under the names the rows use.
namespace sentence {
inline const std::string envelope = refusal_sentence(refusal::envelope);
inline const std::string names = refusal_sentence(refusal::names);
inline const std::string entry_kind = refusal_sentence(refusal::entry_kind);
inline const std::string size_limit = refusal_sentence(refusal::size_limit);
inline const std::string ratio_limit = refusal_sentence(refusal::ratio_limit);
inline const std::string path = refusal_sentence(refusal::path);
inline const std::string content = refusal_sentence(refusal::content);
inline const std::string header = refusal_sentence(refusal::header);
} // namespace sentence
