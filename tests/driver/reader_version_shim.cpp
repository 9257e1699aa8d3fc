// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Preloaded into the helper by reader_version_test: a libarchive that says it
// is another release, as a distribution's newer libarchive13 would.
extern "C" int archive_version_number()
{
    return VELMORA_SHIM_READER_VERSION;
}
