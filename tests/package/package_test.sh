#!/usr/bin/env bash
# Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# package_test.sh BUILD SOURCE [LIBARCHIVE_PREFIX]: dpkg-buildpackage, on a
# copy of SOURCE (with the helper linked against the libarchive at
# LIBARCHIVE_PREFIX when given, as BUILD's helper is), builds
# velmora-archive-helper (both programs, the helper in /usr/libexec/velmora,
# both manual pages), libvelmora-host-dev (the host library for building
# host programs) and the -dbgsym package; lintian finds no error and no
# warning in them; their dependencies are dpkg-shlibdeps' and the one
# libarchive release the helper's checks are proven against, and the
# changelog names their version; and what they install runs: the helper on
# a fixture, velmora-extract on the sample (finding the helper in
# ../libexec/velmora, with nothing in its environment).
# tools/test-debian-package also builds them twice and compares.
set -euo pipefail
build=$1
source=$2
libarchive_prefix=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }
for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run tools/install-deps"
done

# The source tree without its builds.
mkdir -p "$work/out/velmora-archive-helper"
(cd "$source" && tar -c --exclude=./.git --exclude=./build --exclude=./debian/build --exclude=./debian/tmp .) \
  | tar -x -C "$work/out/velmora-archive-helper"
profile=()
[ -z "$libarchive_prefix" ] || profile=(-Ppkg.velmora.own-libarchive)
(cd "$work/out/velmora-archive-helper" && VELMORA_LIBARCHIVE_PREFIX=$libarchive_prefix \
  dpkg-buildpackage -us -uc -b -j4 "${profile[@]}" >"$work/build.log" 2>&1) \
  || { tail -50 "$work/build.log" >&2; fail "dpkg-buildpackage failed"; }
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
runtime=$work/out/velmora-archive-helper_${version}_${arch}.deb
shared=$work/out/libvelmora-host1_${version}_${arch}.deb
development=$work/out/libvelmora-host-dev_${version}_${arch}.deb
debug=$work/out/velmora-archive-helper-dbgsym_${version}_${arch}.deb
library_debug=$work/out/libvelmora-host1-dbgsym_${version}_${arch}.deb
debs=$(cd "$work/out" && ls *.deb | tr '\n' ' ')
[ "$debs" = "$(basename "$development") $(basename "$library_debug") $(basename "$shared") $(basename "$debug") $(basename "$runtime") " ] \
  || fail "expected five packages, found: $debs"
rm -rf "$work/out/velmora-archive-helper"
for deb in "$runtime" "$shared" "$development" "$debug" "$library_debug"; do dpkg -x "$deb" "$work/root"; done
# velmora-extract's last resort for the helper is the configured path.
! grep -rlF /usr/local "$work/root" >&2 || fail "a package holds /usr/local"

# Dependencies come from dpkg-shlibdeps: every library the programs load,
# each with the least version whose symbols they use.
depends=$(dpkg-deb -f "$runtime" Depends)
# A helper linked with its own libarchive (VELMORA_LIBARCHIVE_PREFIX) loads none.
shared_libarchive=0
helper_dynamic=$(readelf -d "$work/root/usr/libexec/velmora/velmora-archive-helper")
grep -q 'NEEDED.*libarchive\.so' <<<"$helper_dynamic" && shared_libarchive=1
libraries=(zlib1g 'libicu[0-9]*' libc6 'libstdc\+\+6')
[ "$shared_libarchive" = 0 ] || libraries+=(libarchive13)
for library in "${libraries[@]}"; do
  grep -Eq "(^|, )$library \(>= [^)]+\)(,|$)" <<<"$depends" || fail "Depends lacks a versioned $library: $depends"
done
# And the one libarchive release the helper's checks are proven against, as
# the helper itself names it: any Debian revision of it, no other; or no
# libarchive13 at all when the helper carries its own.
modelled=$("$work/root/usr/libexec/velmora/velmora-archive-helper" --version | sed -n 's/.*checks proven against libarchive \([0-9.]*\);.*/\1/p')
[ -n "$modelled" ] || fail "the helper's --version names no proven libarchive release"
next="${modelled%.*}.$(( ${modelled##*.} + 1 ))~"
if [ "$shared_libarchive" = 1 ]; then
  for bound in ">= $modelled" "<< $next"; do
    grep -Fq "libarchive13 ($bound)" <<<"$depends" || fail "Depends lacks libarchive13 ($bound): $depends"
  done
elif grep -q libarchive13 <<<"$depends"; then
  fail "a helper with its own libarchive depends on libarchive13: $depends"
fi
[ "$(dpkg-deb -f "$development" Depends)" = "libicu-dev (>= 72), libvelmora-host1 (= $version), velmora-archive-helper (= $version)" ] \
  || fail "libvelmora-host-dev Depends: $(dpkg-deb -f "$development" Depends)"
depends=$(dpkg-deb -f "$shared" Depends)
grep -Eq "^velmora-archive-helper \(= $version\), " <<<"$depends" && grep -Eq '(^|, )libicu[0-9]+ \(>= ' <<<"$depends" \
  || fail "libvelmora-host1 Depends: $depends"

# Exactly these files.
files_of() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sort; }
expected=$(printf '%s\n' \
  ./usr/bin/velmora-extract \
  ./usr/libexec/velmora/velmora-archive-helper \
  ./usr/share/doc/velmora-archive-helper/changelog.gz \
  ./usr/share/doc/velmora-archive-helper/copyright \
  ./usr/share/man/man1/velmora-archive-helper.1.gz \
  ./usr/share/man/man1/velmora-extract.1.gz | sort)
[ "$(files_of "$runtime")" = "$expected" ] || fail "velmora-archive-helper files:"$'\n'"$(files_of "$runtime")"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expected=$(printf '%s\n' \
  "./usr/lib/$multiarch/libvelmora_host.so.1" \
  "./usr/lib/$multiarch/libvelmora_host.so.1.0" \
  ./usr/share/doc/libvelmora-host1/changelog.gz \
  ./usr/share/doc/libvelmora-host1/copyright | sort)
[ "$(files_of "$shared")" = "$expected" ] || fail "libvelmora-host1 files:"$'\n'"$(files_of "$shared")"
# The packaged library as the built one: its soname, exports and hardening.
bash "$source/tests/package/shared_library_test.sh" "$work/root/usr/lib/$multiarch/libvelmora_host.so.1" >/dev/null \
  || fail "libvelmora-host1's library"
expected=$(printf '%s\n' \
  ./usr/include/velmora/host.h \
  ./usr/include/velmora/host_c.h \
  ./usr/include/velmora/host/host.h \
  "./usr/lib/$multiarch/libvelmora_host.a" \
  "./usr/lib/$multiarch/libvelmora_host.so" \
  "./usr/lib/$multiarch/pkgconfig/velmora_host.pc" \
  "./usr/lib/$multiarch/cmake/velmora_host/velmora_hostConfig.cmake" \
  "./usr/lib/$multiarch/cmake/velmora_host/velmora_hostConfigVersion.cmake" \
  "./usr/lib/$multiarch/cmake/velmora_host/velmora_host-targets.cmake" \
  ./usr/share/doc/libvelmora-host-dev/changelog.gz \
  ./usr/share/doc/libvelmora-host-dev/copyright | sort)
actual=$(files_of "$development" | grep -v '/velmora_host-targets-[a-z]*\.cmake$')
[ "$actual" = "$expected" ] || fail "libvelmora-host-dev files:"$'\n'"$(files_of "$development")"

lintian --fail-on error,warning --tag-display-limit 0 "$work/out/velmora-archive-helper_${version}_${arch}.changes" \
  >"$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log" >&2; fail "lintian"; }
[ -z "$(grep -E '^[EW]: ' "$work/lintian.log")" ] || { cat "$work/lintian.log" >&2; fail "lintian"; }

for package in velmora-archive-helper libvelmora-host1 libvelmora-host-dev; do
  doc=$work/root/usr/share/doc/$package
  cmp -s "$doc/copyright" "$source/debian/copyright" || fail "$package: copyright"
  first=$(gzip -dc "$doc/changelog.gz" | head -1)
  [[ "$first" == "velmora-archive-helper ($version) "* ]] || fail "$package: changelog begins '$first', not version $version"
done

helper=$work/root/usr/libexec/velmora/velmora-archive-helper
extract=$work/root/usr/bin/velmora-extract

mkdir -m 0700 "$work/staging"
summary=$("$helper" --extract "$source/tests/fixtures/extract/nested.7z" "$work/staging")
[ "$summary" = '{"version":1,"entries":6,"files":3,"bytes":8}' ] || fail "helper summary: $summary"
[ "$(cat "$work/staging/top/sub/a.txt")" = abc ] || fail "helper tree"

line=$(env -i "$extract" --json "$source/samples/sample.7z" "$work/dest")
[ "$line" = '{"status":"extracted","reason":"none","sentence":"Extracted 3 entries (2 files, 8 bytes) into '"$work/dest"'","exit":0,"entries":3,"files":2,"bytes":8}' ] \
  || fail "velmora-extract summary: $line"
[ "$(cat "$work/dest/docs/a.txt")" = abc ] && [ "$(cat "$work/dest/b.txt")" = hello ] || fail "velmora-extract tree"
[ "$(ls -A "$work" | sort | tr '\n' ' ')" = "build.log dest lintian.log out root staging " ] || fail "left behind: $(ls -A "$work")"

status=0
err=$(env -i "$extract" "$source/tests/fixtures/extract/symlink.7z" "$work/refused" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] || fail "refusal status $status"
[ "$err" = "Links, special files, sparse or encrypted entries are not accepted.
velmora-extract: refused $source/tests/fixtures/extract/symlink.7z; --explain names the entry and the rule that refused it" ] \
  || fail "refusal: $err"
[ ! -e "$work/refused" ] || fail "refusal left the destination"

echo "package test: $debs passed"
