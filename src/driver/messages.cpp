// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "driver/messages.h"

// Maps the refusing phase to a string literal, so the pointer stays good for the whole run and the
// caller frees nothing. main prints the result on standard error, followed by a newline, and exits
// with status 2. The choice rests on the phase alone; which rule or entry was at fault does not
// show here, and explain_refusal words that separately.
const char* refusal_sentence(refusal code)
{
    switch (code) {
    // Success has no sentence: it leaves the switch and shares the final return with values
    // outside the enum. main asks for a sentence only after a refusal.
    case refusal::none: break;
    case refusal::limits: return "Required decoder resource limits could not be established.";
    case refusal::usage: return "Usage: velmora-archive-helper --extract private-snapshot private-staging";
    case refusal::input: return "Input must be one regular archive below 256 MB.";
    case refusal::envelope: return "Archive envelope is incomplete, encrypted, unsafe, or unsupported.";
    case refusal::names: return "7-Zip metadata contains invalid, ambiguous, encrypted or unsupported names.";
    case refusal::staging: return "Staging must be a new private empty directory.";
    case refusal::reader_memory: return "Archive reader memory unavailable.";
    case refusal::reader_open: return "Unsupported or corrupt 7-Zip/RAR archive.";
    case refusal::header: return "Archive header is corrupt, encrypted, or unsupported.";
    case refusal::format: return "Only 7-Zip, RAR and RAR5 are accepted here.";
    case refusal::entry_kind: return "Links, special files, sparse or encrypted entries are not accepted.";
    case refusal::size_limit: return "Archive exceeds the per-file or total expansion limit.";
    case refusal::ratio_limit: return "Archive expansion ratio exceeds the safety limit.";
    case refusal::path: return "Archive contains an unsafe, duplicate or conflicting UTF-8 path.";
    case refusal::create: return "Cannot create a unique staged file safely.";
    case refusal::content: return "Archive content is corrupt, truncated, encrypted, or exceeds its declared size.";
    case refusal::end_marker: return "Archive did not finish with a clean unencrypted end marker.";
    }
    return "";
}
