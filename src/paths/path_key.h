// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// The registry's key: what makes two entry paths the same name on the file
// systems an archive may be unpacked on. ICU does the Unicode work; a port
// to another string service replaces path_key_icu.cpp and nothing else.

#include <cstddef>

#include "common/limits.h"

// Largest folded key in bytes, without its NUL: a path that folds longer
// than the longest path is refused.
inline constexpr std::size_t max_key_bytes = max_path_bytes; // inclusive

// Folds a NUL-terminated path into the key under which the registry compares
// it: strict UTF-8 in (overlong forms, surrogates and truncated sequences are
// refused), NFD, full locale-independent case folding, NFD again (Unicode's
// canonical caseless form, so that names equal under canonical caseless match
// get one key), width folding, NFC, UTF-8 out. On success out holds the key and its NUL and length its length
// in bytes (at most max_key_bytes); out must hold max_key_bytes + 1 bytes.
// Fails on invalid input, a key longer than max_key_bytes, or exhaustion.
[[nodiscard]] bool fold_path_key(const char* path, char* out, std::size_t& length);

// Loads every piece of ICU data that folding would load lazily on its first
// non-ASCII path, so that it happens before the confinement narrows what the
// process may open: false when a sample path does not fold.
[[nodiscard]] bool preload_path_folding();
