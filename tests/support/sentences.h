// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The refusal sentences as the helper prints them, taken from the driver's
// own table rather than typed again: a test that expects a sentence expects
// whatever the table says. The table itself is held to the exact text by
// the host's sentence test and the manual pages.

#include <string>

#include "common/refusal.h"
#include "driver/messages.h"

// The sentence of a refusal, without its newline.
[[nodiscard]] inline std::string sentence_of(refusal code)
{
    return refusal_sentence(code);
}

// What the helper writes on standard error for a refusal: the sentence and a newline.
[[nodiscard]] inline std::string refusal_line(refusal code)
{
    return sentence_of(code) + "\n";
}
