# Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# VELMORA_LIBARCHIVE_PREFIX: the helper links the static libarchive that
# tools/build-libarchive built there (the release its checks are proven
# against, from source) instead of the system's, for a system whose own
# libarchive is another release; its codecs are the system's zlib, libbz2 and
# liblzma. Included before find_package(LibArchive), which then reports this
# copy (its version read from its header) and keeps the target made here.
if(NOT EXISTS "${VELMORA_LIBARCHIVE_PREFIX}/lib/libarchive.a"
   OR NOT EXISTS "${VELMORA_LIBARCHIVE_PREFIX}/include/archive.h")
  message(FATAL_ERROR "VELMORA_LIBARCHIVE_PREFIX='${VELMORA_LIBARCHIVE_PREFIX}' has no lib/libarchive.a and "
                      "include/archive.h; build them there with tools/build-libarchive")
endif()
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
set(LibArchive_INCLUDE_DIR "${VELMORA_LIBARCHIVE_PREFIX}/include" CACHE PATH "libarchive include directory" FORCE)
set(LibArchive_LIBRARY "${VELMORA_LIBARCHIVE_PREFIX}/lib/libarchive.a" CACHE FILEPATH "libarchive library" FORCE)
add_library(LibArchive::LibArchive STATIC IMPORTED)
set_target_properties(LibArchive::LibArchive PROPERTIES
  IMPORTED_LOCATION "${VELMORA_LIBARCHIVE_PREFIX}/lib/libarchive.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_LIBARCHIVE_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "LibLZMA::LibLZMA;BZip2::BZip2;ZLIB::ZLIB")
