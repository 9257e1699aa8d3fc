#!/usr/bin/env bash
# Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# hardening_test.sh FORTIFY PROGRAM...: each built program carries Debian's
# hardening, read from the binary itself. FORTIFY is 1 when the build
# defines _FORTIFY_SOURCE (optimised, uninstrumented builds), else 0.
#   hardening-check: PIE, stack protector, fortified libc calls, RELRO and
#     immediate binding (BIND_NOW);
#   stack clash protection: the probe of a large frame, a 4 KiB step of the
#     stack pointer next to a write to the page (GCC writes after the step,
#     clang before it);
#   control-flow protection: main begins with endbr64. Debian 12's crti.o
#     and crtn.o carry no CET property, so the linker drops the IBT/SHSTK
#     note from every program and hardening-check's own test cannot pass;
#   with GCC's debug information, every compilation unit records
#     -fstack-protector-strong, -fstack-clash-protection and -fcf-protection.
set -euo pipefail
fortify=$1
shift
fail() { echo "hardening test: $*" >&2; exit 1; }
command -v hardening-check >/dev/null || fail "hardening-check (devscripts) is missing: run tools/install-deps"

options=(--nocfprotection)
[ "$fortify" = 1 ] || options+=(--nofortify)
x86_64=0
[ "$(uname -m)" = x86_64 ] && x86_64=1

for program in "$@"; do
  name=$(basename "$program")
  hardening-check "${options[@]}" "$program" >/dev/null || { hardening-check "${options[@]}" "$program" >&2; fail "$name"; }

  if [ "$x86_64" = 1 ]; then
    disassembly=$(objdump -d --no-show-raw-insn "$program")
    probes=$(grep -B1 -A1 -E 'sub +\$0x1000,%rsp$' <<<"$disassembly" \
      | grep -cE 'x?orq? +\$0x0,(0x[0-9a-f]+)?\(%rsp\)' || true)
    [ "$probes" -gt 0 ] || fail "$name: no stack clash probe found"
    # The first 12 bytes of main: endbr64 is f3 0f 1e fa. Under UBSan's
    # function check clang puts a jump over a signature word before it.
    entry=$(objdump -d --disassemble=main "$program" \
      | awk -F'\t' '/<main>:$/ { found = 1; next } found && NF >= 2 { bytes = bytes " " $2 } END { print bytes }' \
      | tr -s ' ' | cut -c1-36)
    grep -q 'f3 0f 1e fa' <<<"$entry" || fail "$name: main does not begin with endbr64: $entry"
  fi

  # Compilation units that lack a flag, by source file, then how many were read.
  report=$(readelf --debug-dump=info "$program" 2>/dev/null | awk '
    /DW_TAG_compile_unit/ { unit = 1; producer = ""; next }
    unit && /DW_AT_producer/ { producer = $0; next }
    unit && /DW_AT_name/ {
      unit = 0
      if (producer !~ /: GNU /) next
      checked++
      if (producer !~ / -fstack-protector-strong/ || producer !~ / -fstack-clash-protection/ \
          || producer !~ / -fcf-protection/)
        print "  " $NF
    }
    END { print "checked " checked + 0 }')
  checked=${report##*checked }
  missing=$(printf '%s\n' "$report" | grep -v '^checked ' || true)
  [ -z "$missing" ] || fail "$name: compiled without the hardening flags:"$'\n'"$missing"
  echo "hardening test: $name passed ($checked compilation units read)"
done
