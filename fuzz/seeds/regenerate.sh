#!/bin/sh
# Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# Regenerates the fuzzers' extra 7-Zip seeds with 7zz: one archive per coder
# and filter 7zz writes that the committed test fixtures do not already show,
# so that mutation starts inside each of libarchive's decoders and filters
# rather than having to find their ids. Contents, names and times are fixed
# and compression is single-threaded; another 7zz may pack differently, and
# nothing depends on the exact bytes. fuzz_seeds copies every .7z and .rar
# here (libarchive/ included: its import.py) into
# the corpora of the targets that read archives.
#
# Seed                    Coders (and what else)
# copy.7z                 Copy, header plain
# lzma_lc_lp.7z           LZMA with lc=0 lp=2 pb=1
# lzma2_bcj.7z            BCJ + LZMA2
# delta_lzma2.7z          Delta:4 + LZMA2
# arm64_lzma.7z           ARM64 + LZMA
# arm_lzma.7z             ARM + LZMA
# armt_lzma.7z            ARM Thumb + LZMA
# ppc_lzma.7z             PowerPC + LZMA
# sparc_lzma.7z           SPARC + LZMA
# ia64_lzma.7z            IA-64 + LZMA
# riscv_lzma.7z           RISC-V + LZMA
# swap4_lzma2.7z          Swap4 + LZMA2
# swap2_lzma2.7z          Swap2 + LZMA2
# deflate64.7z            Deflate64
#
# libarchive 3.6.2's 7-Zip reader decodes none of the last ten's first
# coder, so the helper refuses them with the content sentence; they stay
# seeds for the paths that find that out, and for mutations of their ids.
# ppmd_order2.7z          PPMd, order 2, 1 MiB of model memory
# bzip2_tree.7z           BZip2, a directory tree, solid
# deflate_nonsolid.7z     Deflate, one folder per file
set -eu

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 022

mkdir -p "$work/in/docs/deep" "$work/in/empty"
cd "$work/in"
printf 'abcabcabcabc\n' > docs/a.txt
i=0
while [ $i -lt 200 ]; do printf 'line %d of a text that repeats itself\n' $i; i=$((i + 1)); done > docs/deep/text.txt
# Bytes that look like machine code to the branch filters: a repeated pattern
# of call and branch opcodes of several architectures.
i=0
while [ $i -lt 256 ]; do printf '\350\000\001\000\000\224\000\000\001\353\376\377\377\113'; i=$((i + 1)); done > code.bin
: > docs/empty.txt
find . -exec touch -t 202001010000.00 {} +

pack() { # name options...
    name=$1; shift
    rm -f "$here/$name"
    7zz a -t7z -bd -bso0 -bsp0 -mmt=1 "$@" "$here/$name" docs code.bin empty
}

pack copy.7z -m0=Copy -mhc=off
pack lzma_lc_lp.7z -m0=LZMA:lc0:lp2:pb1
pack lzma2_bcj.7z -m0=BCJ -m1=LZMA2
pack delta_lzma2.7z -m0=Delta:4 -m1=LZMA2
pack arm64_lzma.7z -m0=ARM64 -m1=LZMA
pack arm_lzma.7z -m0=ARM -m1=LZMA
pack armt_lzma.7z -m0=ARMT -m1=LZMA
pack ppc_lzma.7z -m0=PPC -m1=LZMA
pack sparc_lzma.7z -m0=SPARC -m1=LZMA
pack ia64_lzma.7z -m0=IA64 -m1=LZMA
pack riscv_lzma.7z -m0=RISCV -m1=LZMA
pack swap4_lzma2.7z -m0=Swap4 -m1=LZMA2
pack swap2_lzma2.7z -m0=Swap2 -m1=LZMA2
pack deflate64.7z -m0=Deflate64
pack ppmd_order2.7z -m0=PPMd:o2:mem1m
pack bzip2_tree.7z -m0=BZip2 -ms=on
pack deflate_nonsolid.7z -m0=Deflate -ms=off
