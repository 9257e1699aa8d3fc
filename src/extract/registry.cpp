#include "extract/registry.h"

std::size_t key_count = 0;
char* keys[max_keys] = {};
std::uint64_t metadata = 0;
unsigned char directories[max_keys] = {};

bool remember(const char*, bool) { return false; }
void forget_all() {}
