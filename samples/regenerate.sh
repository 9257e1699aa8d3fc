#!/usr/bin/env bash
# Rebuilds samples/sample.7z: a directory docs/ with a.txt (3 bytes) and
# b.txt (5 bytes), LZMA2 with the default compressed header.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/docs"
printf 'abc' >"$work/docs/a.txt"
printf 'hello' >"$work/b.txt"
rm -f sample.7z
(cd "$work" && 7zz a -t7z -m0=lzma2 -bso0 -bsp0 "$OLDPWD/sample.7z" docs b.txt)
