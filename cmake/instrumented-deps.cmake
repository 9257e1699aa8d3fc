# Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# The fuzz-deep build links libarchive, liblzma, libbz2 and zlib as the
# static copies tools/build-instrumented-deps built with AddressSanitizer,
# UndefinedBehaviorSanitizer and coverage instrumentation, so the fuzzers
# see inside the decoders. Included before the find_package calls: the
# imported targets made here are the ones they then report as found.
foreach(library archive lzma bz2 z)
  if(NOT EXISTS "${VELMORA_FUZZ_DEPS}/lib/lib${library}.a")
    message(FATAL_ERROR "VELMORA_FUZZ_DEPS='${VELMORA_FUZZ_DEPS}' has no lib/lib${library}.a; set it "
                        "(in the environment for preset fuzz-deep) to the prefix tools/build-instrumented-deps prints")
  endif()
endforeach()

set(LibArchive_INCLUDE_DIR "${VELMORA_FUZZ_DEPS}/include" CACHE PATH "libarchive include directory" FORCE)
set(LibArchive_LIBRARY "${VELMORA_FUZZ_DEPS}/lib/libarchive.a" CACHE FILEPATH "libarchive library" FORCE)
set(ZLIB_INCLUDE_DIR "${VELMORA_FUZZ_DEPS}/include" CACHE PATH "zlib include directory" FORCE)
set(ZLIB_LIBRARY "${VELMORA_FUZZ_DEPS}/lib/libz.a" CACHE FILEPATH "zlib library" FORCE)
find_package(Threads REQUIRED)

add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES
  IMPORTED_LOCATION "${VELMORA_FUZZ_DEPS}/lib/libz.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_FUZZ_DEPS}/include")
foreach(codec lzma bz2)
  add_library(velmora_instrumented_${codec} STATIC IMPORTED)
  set_target_properties(velmora_instrumented_${codec} PROPERTIES
    IMPORTED_LOCATION "${VELMORA_FUZZ_DEPS}/lib/lib${codec}.a")
endforeach()
add_library(LibArchive::LibArchive STATIC IMPORTED)
set_target_properties(LibArchive::LibArchive PROPERTIES
  IMPORTED_LOCATION "${VELMORA_FUZZ_DEPS}/lib/libarchive.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_FUZZ_DEPS}/include"
  INTERFACE_LINK_LIBRARIES "velmora_instrumented_lzma;velmora_instrumented_bz2;ZLIB::ZLIB;Threads::Threads")
