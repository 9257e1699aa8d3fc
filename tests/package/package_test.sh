#!/usr/bin/env bash
# package_test.sh BUILD SOURCE: cpack's Debian package holds both programs
# and both manual pages, depends on the libraries they load, and what it
# installs runs: the helper on a fixture, velmora-extract on the sample
# (finding the helper beside itself, with nothing in its environment).
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = velmora-archive-helper ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libarchive13 zlib1g libicu72 libc6 libstdc++6; do
  case ", $depends," in
    *", $library "* | *", $library,"*) ;;
    *) fail "Depends lacks $library: $depends" ;;
  esac
done

# Exactly these files, nothing from the development component.
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
expected=$(printf '%s\n' \
  ./usr/bin/velmora-archive-helper \
  ./usr/bin/velmora-extract \
  ./usr/share/man/man1/velmora-archive-helper.1 \
  ./usr/share/man/man1/velmora-extract.1 | sort)
[ "$files" = "$expected" ] || fail "package files:"$'\n'"$files"

dpkg -x "$deb" "$work/root"
helper=$work/root/usr/bin/velmora-archive-helper
extract=$work/root/usr/bin/velmora-extract

mkdir -m 0700 "$work/staging"
summary=$("$helper" --extract "$source/tests/fixtures/extract/nested.7z" "$work/staging")
[ "$summary" = '{"version":1,"entries":6,"files":3,"bytes":8}' ] || fail "helper summary: $summary"
[ "$(cat "$work/staging/top/sub/a.txt")" = abc ] || fail "helper tree"

line=$(env -i "$extract" --json "$source/samples/sample.7z" "$work/dest")
[ "$line" = '{"status":"extracted","reason":"none","sentence":"Extracted 3 entries (2 files, 8 bytes) into '"$work/dest"'","exit":0,"entries":3,"files":2,"bytes":8}' ] \
  || fail "velmora-extract summary: $line"
[ "$(cat "$work/dest/docs/a.txt")" = abc ] && [ "$(cat "$work/dest/b.txt")" = hello ] || fail "velmora-extract tree"
[ "$(ls -A "$work" | sort | tr '\n' ' ')" = "cpack.log dest out root staging " ] || fail "left behind: $(ls -A "$work")"

status=0
err=$(env -i "$extract" "$source/tests/fixtures/extract/symlink.7z" "$work/refused" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] || fail "refusal status $status"
[ "$err" = "Links, special files, sparse or encrypted entries are not accepted." ] || fail "refusal: $err"
[ ! -e "$work/refused" ] || fail "refusal left the destination"

echo "package test: $(basename "$deb") passed"
