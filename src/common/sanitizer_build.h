// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// VELMORA_LEAK_CHECK marks the builds made with AddressSanitizer (the
// sanitize and fuzz presets), whose runtime checks for leaks at exit, after
// the confinement. Only under this flag does the confinement make room for
// what that runtime does; release builds have none of it.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_LEAK_CHECK 1
#endif
#endif

#ifdef VELMORA_LEAK_CHECK
inline constexpr bool sanitizer_runtime_exceptions = true;
#else
inline constexpr bool sanitizer_runtime_exceptions = false;
#endif
