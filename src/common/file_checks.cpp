#include "common/file_checks.h"

file_check file_checks[max_file_checks];
std::size_t file_check_count = 0;
