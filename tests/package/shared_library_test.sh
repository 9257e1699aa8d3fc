#!/usr/bin/env bash
# Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# shared_library_test.sh LIBRARY: the shared host library has the soname
# libvelmora_host.so.1 and exports exactly the public interface of host.h
# and host_c.h, every symbol under the version VELMORA_HOST_1: nothing of
# the path policy, the registry, the POSIX toolkit, ICU or the inlined
# standard library; and it is hardened as the programs are: full RELRO
# (immediate binding), no text relocations, no executable stack, and the
# stack protector in use.
set -euo pipefail
library=$1
fail() { echo "shared library test: $*" >&2; exit 1; }

soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$soname" = libvelmora_host.so.1 ] || fail "soname '$soname'"

exported=$(nm -D --defined-only "$library" | awk '{print $3}' | c++filt | sort)
string='std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&'
view='std::basic_string_view<char, std::char_traits<char> >'
expected=$(printf '%s@@VELMORA_HOST_1\n' \
  "velmora::extract_to(velmora::helper_options const&, $string, $string)" \
  "velmora::parse_summary($view, velmora::summary&)" \
  "velmora::reason_name(velmora::reason)" \
  "velmora::reason_of($view)" \
  "velmora::remove_tree_at(int, char const*)" \
  "velmora::run_explain(velmora::helper_options const&, $string, $string, int)" \
  "velmora::run_helper(velmora::helper_options const&, $string, $string, int)" \
  "velmora::sentence_of(velmora::reason)" \
  "velmora::status_name(velmora::status)" \
  "velmora::summary_line[abi:cxx11](velmora::summary const&)" \
  "velmora::verify_staged_tree(int, velmora::summary const&, unsigned long, char const*&)" \
  velmora_default_helper velmora_extract velmora_options_init velmora_reason_name velmora_result_free \
  velmora_sentence velmora_status_name velmora_version)
expected=$(printf '%s\nVELMORA_HOST_1\n' "$expected" | sort)
[ "$exported" = "$expected" ] || fail "exported symbols differ:"$'\n'"$(diff <(echo "$expected") <(echo "$exported"))"
dynamic=$(readelf -d "$library")
grep -Eq '\(FLAGS\).*BIND_NOW' <<<"$dynamic" || fail "no immediate binding"
! grep -q TEXTREL <<<"$dynamic" || fail "text relocations"
segments=$(readelf -lW "$library")
grep -q GNU_RELRO <<<"$segments" || fail "no RELRO segment"
stack=$(grep -E '^ *GNU_STACK' <<<"$segments" || true)
grep -Eq ' RW +0x' <<<"$stack" || fail "an executable stack"
undefined=$(nm -D --undefined-only "$library")
grep -q ' __stack_chk_fail@' <<<"$undefined" || fail "no stack protector"
echo "shared library test: $soname, $(wc -l <<<"$exported") symbols of VELMORA_HOST_1"
