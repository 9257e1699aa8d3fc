#include "extract/path_policy.h"

bool safe_path(const char*, bool, char*) { return false; }
bool safe_raw_name(const std::uint8_t*, std::uint64_t) { return false; }
