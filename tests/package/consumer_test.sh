#!/usr/bin/env bash
# Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# consumer_test.sh BUILD SOURCE CXX HELPER [FLAGS]: the host library drops
# into another project. The example under examples/consumer is built against
# the installed development component (find_package) and against the source
# tree (add_subdirectory, which must need none of the helper's dependencies
# and add nothing but the library), a program is built with pkg-config
# alone, the static library links into a shared object, and the header
# compiles as C++17 but not as C++14. Each program built unpacks the sample
# with HELPER. FLAGS (the sanitizers of an instrumented build) are passed to
# every compile and link.
set -euo pipefail
build=$1
source=$2
cxx=$3
helper=$4
flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "consumer test: $*" >&2; exit 1; }
quiet() { # runs a command, showing its output only when it fails
  "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "failed: $*"; }
}
read -r -a flag_words <<<"$flags"

unpacks() { # program destination: the program unpacks the sample tree
  local out
  out=$("$1" "$helper" "$source/samples/sample.7z" "$2") || fail "$1 failed: $out"
  [ "$out" = "extracted 3 entries, 2 files, 8 bytes" ] || fail "$1 said: $out"
  [ "$(cat "$2/docs/a.txt")" = abc ] && [ "$(cat "$2/b.txt")" = hello ] || fail "$1 left the wrong tree"
}

configure() { # build directory, then cmake options
  local directory=$1
  shift
  quiet cmake -S "$source/examples/consumer" -B "$directory" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" "$@"
  quiet cmake --build "$directory" -j 4
}

# The development component, and nothing else.
prefix=$work/prefix
quiet cmake --install "$build" --component development --prefix "$prefix"
libdir=$(dirname "$(cd "$prefix" && find . -name libvelmora_host.a)")
libdir=${libdir#./}
files=$(cd "$prefix" && find . -type f | sort)
expected=$(printf './%s\n' include/velmora/host.h include/velmora/host_c.h include/velmora/host/host.h \
  "$libdir/libvelmora_host.a" "$libdir/libvelmora_host.so.1.0" \
  "$libdir/pkgconfig/velmora_host.pc" "$libdir/cmake/velmora_host/velmora_hostConfig.cmake" \
  "$libdir/cmake/velmora_host/velmora_hostConfigVersion.cmake" \
  "$libdir/cmake/velmora_host/velmora_host-targets.cmake" \
  share/doc/libvelmora-host-dev/copyright share/doc/libvelmora-host-dev/changelog.gz | sort)
targets_config=$(cd "$prefix" && find . -name 'velmora_host-targets-*.cmake')
expected=$(printf '%s\n%s\n' "$expected" "$targets_config" | sort)
[ -n "$targets_config" ] && [ "$files" = "$expected" ] || fail "development component:"$'\n'"$files"
[ "$(readlink "$prefix/$libdir/libvelmora_host.so")" = libvelmora_host.so.1 ] \
  && [ "$(readlink "$prefix/$libdir/libvelmora_host.so.1")" = libvelmora_host.so.1.0 ] || fail "the shared library's links"

# find_package(velmora_host CONFIG) from the installed tree.
configure "$work/installed" -DCMAKE_PREFIX_PATH="$prefix"
unpacks "$work/installed/unpack" "$work/out-installed"
# velmora::host is the shared library.
# The listing is read whole first: with pipefail, grep -q leaving early
# would fail the pipe whenever ldd still had more to write.
loaded=$(ldd "$work/installed/unpack")
grep -q "libvelmora_host\.so\.1 => $prefix/" <<<"$loaded" || fail "find_package: not the shared library"

# add_subdirectory: configures with libarchive, zlib, GoogleTest and Google
# Benchmark out of reach (ICU, which the library folds names with, is found),
# and builds only the library.
configure "$work/subdirectory" -DVELMORA_SOURCE_DIR="$source" \
  -DCMAKE_DISABLE_FIND_PACKAGE_LibArchive=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
unpacks "$work/subdirectory/unpack" "$work/out-subdirectory"
built=$(cd "$work/subdirectory" && find . -path ./CMakeFiles -prune -o -type f \( -perm -u+x -o -name '*.a' \) -print | sort | tr '\n' ' ')
[ "$built" = "./unpack ./velmora/libvelmora_host.a " ] || fail "add_subdirectory built: $built"
[ ! -e "$work/subdirectory/CPackConfig.cmake" ] || fail "add_subdirectory set up packaging"
tests=$(ctest --test-dir "$work/subdirectory" -N | grep -c 'Test *#' || true)
[ "$tests" -eq 0 ] || fail "add_subdirectory added $tests tests"
quiet cmake --install "$work/subdirectory" --prefix "$work/consumer-install"
installed=$(cd "$work/consumer-install" && find . -type f | sort | tr '\n' ' ')
[ "$installed" = "./bin/unpack " ] || fail "the consumer's install holds: $installed"

# pkg-config alone.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# The .pc file is relocatable: its prefix is where it lies.
[ "$(realpath -m "$(pkg-config --variable=helper velmora_host)")" = "$prefix/libexec/velmora/velmora-archive-helper" ] \
  || fail "pkg-config helper: $(pkg-config --variable=helper velmora_host)"
mv "$prefix" "$work/moved"
[ "$(realpath -m "$(pkg-config --with-path="$work/moved/$libdir/pkgconfig" --variable=includedir velmora_host)")" \
  = "$work/moved/include" ] || fail "pkg-config of a moved installation: $(pkg-config --variable=includedir velmora_host)"
mv "$work/moved" "$prefix"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs velmora_host)"
quiet "$cxx" -std=c++17 "${flag_words[@]}" "$source/examples/consumer/unpack.cpp" "${pc_flags[@]}" \
  -Wl,-rpath,"$prefix/$libdir" -o "$work/unpack-pc"
unpacks "$work/unpack-pc" "$work/out-pc"
# The C interface from C alone, against the shared library.
cc=${cxx%++}
[[ "$cc" == *g ]] && cc=${cc%g}gcc
[ "$cc" != "$cxx" ] && command -v "$cc" >/dev/null || cc=cc
read -r -a c_flags <<<"$(pkg-config --cflags velmora_host)"
quiet "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "${flag_words[@]}" "${c_flags[@]}" \
  "$source/examples/consumer/unpack.c" -L"$prefix/$libdir" -lvelmora_host -Wl,-rpath,"$prefix/$libdir" -o "$work/unpack-c"
unpacks "$work/unpack-c" "$work/out-c"

# Position-independent: every member of the archive goes into a shared object.
quiet "$cxx" -shared "${flag_words[@]}" -o "$work/libwhole.so" \
  -Wl,--whole-archive "$prefix/$libdir/libvelmora_host.a" -Wl,--no-whole-archive

# The header's language minimum, as the README states it: C++17.
# Both names, together.
printf '#include <velmora/host.h>\n#include "host/host.h"\n#include <velmora/host_c.h>\n' >"$work/header.cpp"
includes=(-I "$prefix/include" -I "$prefix/include/velmora")
quiet "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only "${includes[@]}" "$work/header.cpp"
if "$cxx" -std=c++14 -fsyntax-only "${includes[@]}" "$work/header.cpp" >/dev/null 2>&1; then
  fail "host.h compiles as C++14: the README's minimum is out of date"
fi

echo "consumer test: passed (find_package, add_subdirectory, pkg-config, C, shared object, C++17)"
