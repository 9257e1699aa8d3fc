#include "extract/extract.h"

refusal extract_archive(int, int, std::uint64_t, std::uint64_t, std::size_t&, std::uint64_t&) { return refusal::reader_open; }
int open_entry(int, const char*, bool) { return -1; }
