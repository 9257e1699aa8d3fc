#!/usr/bin/env python3
# Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
"""Imports seeds from libarchive's own test archives.

    fuzz/seeds/libarchive/import.py <libarchive source tree>

The source tree is the one `apt-get source libarchive` unpacks (Debian's
libarchive 3.6.2-1+deb12u5, the release the helper is proven against); its
libarchive/test/*.uu files are uuencoded. Each chosen archive is decoded and
rewritten so that the helper's walks accept it and its data reaches the
decoders: RAR4 blocks other than the main, file and end blocks dropped,
volume, split and encryption flags cleared, backslashes in names turned into slashes,
an end block added where there is none; RAR5 service headers, the main
header's locator and volume fields and file redirection records dropped,
volume and split flags cleared; every header CRC made true again. Nothing
else changes, so the compressed data and its CRCs are libarchive's. The
7-Zip archives are copied as they are. The table below names each seed's
source and what it brings: mostly coders, filters and solid streams that
the 7zz seeds beside this directory cannot show (7zz writes no RAR).
"""

import binascii
import os
import sys
import zlib

# seed name: (test archive under libarchive/test/, what it brings)
SEEDS = {
    # RAR4
    "rar4_lzss.rar": ("test_read_format_rar.rar.uu", "LZSS, a directory and a symbolic link"),
    "rar4_best.rar": ("test_read_format_rar_compress_best.rar.uu", "LZSS at -m5"),
    "rar4_multi_lzss.rar": ("test_read_format_rar_multi_lzss_blocks.rar.uu", "several LZSS blocks in one file"),
    "rar4_filters.rar": ("test_read_format_rar_filter.rar.uu", "RAR4 VM filters (E8 and others) over LZSS"),
    "rar4_windows.rar": ("test_read_format_rar_windows.rar.uu", "Windows host, attributes"),
    "rar4_subblock.rar": ("test_read_format_rar_subblock.rar.uu", "an old subblock, dropped"),
    "rar4_unicode.rar": ("test_read_format_rar_unicode.rar.uu", "names with their encoded Unicode form"),
    "rar4_noeof.rar": ("test_read_format_rar_noeof.rar.uu", "no end block: one added"),
    "rar4_volume.rar": ("test_rar_multivolume_uncompressed_files.part01.rar.uu", "a first volume: flags cleared"),
    # RAR5
    "rar5_arm.rar": ("test_read_format_rar5_arm.rar.uu", "the ARM filter; a service header dropped"),
    "rar5_solid.rar": ("test_read_format_rar5_solid.rar.uu", "a solid stream of seven files"),
    "rar5_win32.rar": ("test_read_format_rar5_win32.rar.uu", "Windows host, seven files"),
    "rar5_multiple.rar": ("test_read_format_rar5_multiple_files.rar.uu", "four compressed files"),
    "rar5_blake2.rar": ("test_read_format_rar5_blake2.rar.uu", "a BLAKE2sp hash record"),
    "rar5_owner.rar": ("test_read_format_rar5_owner.rar.uu", "owner records"),
    "rar5_fileattr.rar": ("test_read_format_rar5_fileattr.rar.uu", "attributes, directories"),
    "rar5_version.rar": ("test_read_format_rar5_extra_field_version.rar.uu", "version records"),
    "rar5_stored_many.rar": ("test_read_format_rar5_stored_manyfiles.rar.uu", "stored files"),
    "rar5_hardlink.rar": ("test_read_format_rar5_hardlink.rar.uu", "a hard link: its record dropped"),
    "rar5_multiarchive.rar": ("test_read_format_rar5_multiarchive_solid.part01.rar.uu",
                              "a solid first volume: volume and split flags cleared"),
    # 7-Zip
    "7z_bcj2_bzip2.7z": ("test_read_format_7zip_bcj2_bzip2.7z.uu", "BCJ2 with BZip2"),
    "7z_bcj2_deflate.7z": ("test_read_format_7zip_bcj2_deflate.7z.uu", "BCJ2 with Deflate"),
    "7z_bcj2_lzma1.7z": ("test_read_format_7zip_bcj2_lzma1_2.7z.uu", "BCJ2 with LZMA"),
    "7z_bcj_deflate.7z": ("test_read_format_7zip_bcj_deflate.7z.uu", "BCJ with Deflate"),
    "7z_bcj_bzip2.7z": ("test_read_format_7zip_bcj_bzip2.7z.uu", "BCJ with BZip2"),
    "7z_delta4_lzma1.7z": ("test_read_format_7zip_delta4_lzma1.7z.uu", "Delta:4 with LZMA"),
    "7z_lzma1_lzma2.7z": ("test_read_format_7zip_lzma1_lzma2.7z.uu", "LZMA and LZMA2 folders"),
    "7z_copy_2.7z": ("test_read_format_7zip_copy_2.7z.uu", "Copy, several files"),
    "7z_packinfo_digests.7z": ("test_read_format_7zip_packinfo_digests.7z.uu", "pack stream digests"),
    "7z_empty_file.7z": ("test_read_format_7zip_empty_file.7z.uu", "one empty file"),
    "7z_ppmd.7z": ("test_read_format_7zip_ppmd.7z.uu", "PPMd"),
    "7z_symbolic_name.7z": ("test_read_format_7zip_symbolic_name.7z.uu", "a symbolic link"),
    "7z_encrypted_part.7z": ("test_read_format_7zip_encryption_partially.7z.uu", "AES on one file"),
}


def uudecode(path):
    out = bytearray()
    inside = False
    for line in open(path, "rb").read().split(b"\n"):
        line = line.rstrip(b"\r")
        if line.startswith(b"begin "):
            inside = True
        elif inside and line.strip() == b"end":
            break
        elif inside and line:
            count = (line[0] - 32) & 63
            out += binascii.a2b_uu(line[: 1 + (count + 2) // 3 * 4])
    return bytes(out)


def le(b, at, n):
    return int.from_bytes(b[at : at + n], "little")


def rar4(b):
    out = bytearray(b[:7])
    at = 7
    ended = False
    while at + 7 <= len(b):
        head = le(b, at + 5, 2)
        flags = le(b, at + 3, 2)
        kind = b[at + 2]
        if head < 7 or at + head > len(b):
            break
        data = le(b, at + 7, 4) if flags & 0x8000 and head >= 11 else 0
        if kind == 0x74 and head >= 32:
            data = le(b, at + 7, 4) | (le(b, at + 32, 4) << 32 if flags & 0x100 else 0)
        block = bytearray(b[at : at + head + data])
        at += head + data
        if kind == 0x73:
            flags &= ~(0x0001 | 0x0010 | 0x0100)
        elif kind == 0x74:
            flags &= ~0x0007
            size = le(block, 26, 2)
            start = 40 if flags & 0x100 else 32
            name = block[start : start + size]
            plain = name.split(b"\0")[0] if flags & 0x200 else name
            block[start : start + len(plain)] = plain.replace(b"\\", b"/")
        elif kind == 0x7B:
            flags &= ~0x0001
            ended = True
        else:
            continue
        block[3:5] = flags.to_bytes(2, "little")
        out += block
        if ended:
            break
    if not ended:
        out += bytearray(b"\0\0\x7b\x00\x40\x07\x00")
    return bytes(fix_rar4(out))


def fix_rar4(b):
    b = bytearray(b)
    at = 7
    while at + 7 <= len(b):
        head = le(b, at + 5, 2)
        flags = le(b, at + 3, 2)
        b[at : at + 2] = (zlib.crc32(b[at + 2 : at + head]) & 0xFFFF).to_bytes(2, "little")
        data = le(b, at + 7, 4) if flags & 0x8000 and head >= 11 else 0
        at += head + data
    return b


def vint(b, at):
    value = shift = 0
    while True:
        c = b[at]
        at += 1
        value |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return value, at


def put_vint(value):
    out = bytearray()
    while True:
        c = value & 0x7F
        value >>= 7
        out.append(c | (0x80 if value else 0))
        if not value:
            return bytes(out)


def records(extra):
    at = 0
    while at < len(extra):
        start = at
        size, at = vint(extra, at)
        kind, _ = vint(extra, at)
        at += size
        yield kind, extra[start:at]


def rar5_header(kind, flags, body, extra, data):
    flags &= ~0x3
    fields = put_vint(kind)
    tail = b""
    if extra:
        flags |= 1
        tail += put_vint(len(extra))
    if data is not None:
        flags |= 2
        tail += put_vint(len(data))
    fields += put_vint(flags) + tail + body + extra
    whole = put_vint(len(fields)) + fields
    return zlib.crc32(whole).to_bytes(4, "little") + whole + (data or b"")


def rar5(b):
    out = bytearray(b[:8])
    at = 8
    while at + 4 < len(b):
        size, q = vint(b, at + 4)
        end = q + size
        kind, q = vint(b, q)
        flags, q = vint(b, q)
        extra_size = data_size = 0
        if flags & 1:
            extra_size, q = vint(b, q)
        if flags & 2:
            data_size, q = vint(b, q)
        body = bytearray(b[q : end - extra_size])
        extra = b[end - extra_size : end]
        data = b[end : end + data_size] if flags & 2 else None
        at = end + data_size
        if kind == 3:
            continue
        flags &= ~(0x08 | 0x10)
        if kind == 1 and body:
            archive_flags, p = vint(body, 0)
            rest = body[p:]
            if archive_flags & 2:
                _, p = vint(rest, 0)
                rest = rest[p:]
            body = put_vint(archive_flags & ~0x3) + rest
            extra = b"".join(r for k, r in records(extra) if k != 1)
        elif kind == 2:
            extra = b"".join(r for k, r in records(extra) if k not in (4, 5))
        elif kind == 5 and body:
            end_flags, p = vint(body, 0)
            body = put_vint(end_flags & ~1) + body[p:]
        out += rar5_header(kind, flags, bytes(body), extra, data)
        if kind == 5:
            break
    return bytes(out)


def main():
    source = os.path.join(sys.argv[1], "libarchive", "test")
    here = os.path.dirname(os.path.abspath(__file__))
    for seed, (name, _) in SEEDS.items():
        data = uudecode(os.path.join(source, name))
        if data.startswith(b"Rar!\x1a\x07\x01\x00"):
            data = rar5(data)
        elif data.startswith(b"Rar!\x1a\x07\x00"):
            data = rar4(data)
        with open(os.path.join(here, seed), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
