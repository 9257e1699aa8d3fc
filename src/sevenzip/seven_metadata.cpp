#include "sevenzip/sevenzip.h"

bool seven_metadata(int, std::uint64_t& declared_files) { declared_files = 0; return true; }
