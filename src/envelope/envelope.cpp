#include "envelope/envelope.h"

bool check_envelope(int, std::uint64_t) { return true; }
