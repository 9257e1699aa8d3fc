#!/usr/bin/env bash
# Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# header_test.sh SOURCE: every source file of the tree opens with the one
# copyright and licence line, in its own comment syntax:
#   // Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# first in C and C++ sources and headers; after "#!" in scripts; as a "#"
# comment in CMake files, shell scripts, debian/rules, .pc templates, Python
# sources and pyproject.toml; as .\" in manual pages.
# The year is the year the file was first written.
set -euo pipefail
source=$1
fail() { echo "header test: $*" >&2; exit 1; }
cd "$source"
notice='Copyright [0-9]{4}(-[0-9]{4})? Velmora maintainers\. SPDX-License-Identifier: Apache-2\.0$'

# Files by kind. Left out: fuzz inputs, samples, and what builds make: any
# build tree (a directory holding CMakeCache.txt), cpack's staging and the
# source copies of tools/rule-deletions.
files=$(find . \( -path ./.git -o -path ./fuzz/regressions -o -path ./samples -o -name _CPack_Packages \
  -o -path ./build/rule-deletions \
  -o \( -type d -exec test -e '{}/CMakeCache.txt' \; \) \) -prune \
  -o -type f \( -name '*.cpp' -o -name '*.h' -o -name 'CMakeLists.txt' -o -name '*.cmake' -o -name '*.cmake.in' \
  -o -name '*.pc.in' -o -name '*.sh' -o -name '*.1' -o -name '*.c' -o -name '*.py' -o -name '*.toml' \) -print)
scripts="$(find tools bench .ci -maxdepth 1 -type f ! -name '*.*' -print) debian/rules"

missing=()
checked=0
for file in $files $scripts; do
  checked=$((checked + 1))
  first=$(head -n 1 "$file")
  [[ "$first" == '#!'* ]] && first=$(sed -n 2p "$file")
  case "$file" in
    *.cpp | *.h | *.c) prefix='// ' ;;
    *.1) prefix='\.\\" ' ;;
    *) prefix='# ' ;;
  esac
  grep -Eq "^$prefix$notice" <<<"$first" || missing+=("$file")
done
[ "$checked" -gt 100 ] || fail "only $checked files found below $source"
[ ${#missing[@]} -eq 0 ] || fail "no copyright and licence line in:"$'\n'"$(printf '  %s\n' "${missing[@]}")"
echo "header test: $checked files"
