#!/usr/bin/env bash
# Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# python_test.sh SOURCE LIBRARY HELPER FAKE_HELPER: `pip install` of
# SOURCE/python (offline: its build backend needs nothing but the standard
# library) into a scratch directory, then the package's own tests
# (python/tests) against that installed copy, the built shared library and
# both helpers.
set -euo pipefail
source=$1
library=$2
helper=$3
fake=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "python test: $*" >&2; exit 1; }
export PYTHONDONTWRITEBYTECODE=1
cp -r "$source/python" "$work/python"
python3 -m pip install --no-index --no-cache-dir --quiet --target "$work/installed" "$work/python" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; fail "pip install failed"; }
[ -f "$work/installed/velmora/__init__.py" ] && [ -d "$work/installed/velmora-1.0.dist-info" ] \
  || fail "pip installed: $(ls "$work/installed")"
cd "$work"
VELMORA_HOST_LIBRARY=$library VELMORA_ARCHIVE_HELPER=$helper VELMORA_FAKE_HELPER=$fake \
  VELMORA_SOURCE_DIR=$source PYTHONPATH=$work/installed \
  python3 -m unittest discover -s "$source/python/tests" -t "$source/python/tests"
python3 - "$work/installed" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import velmora
assert velmora.__file__.startswith(sys.argv[1]), velmora.__file__
PY
echo "python test: installed with pip, its tests passed"
