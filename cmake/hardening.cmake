# Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# Debian's hardening flags for everything this tree builds, so that the
# programs carry them however they are built, not only inside a Debian
# package build: stack protector, stack clash protection, control-flow
# protection (x86 CET), fortified libc calls, position-independent
# executables and full RELRO with immediate binding.
#
# Applied with directory-wide options, so that every target added below the
# top level (a new library, test or fuzzer) is covered without listing it.
# tests/package/hardening_test.sh reads the built programs and holds each of
# these.

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# -fcf-protection exists only for x86; elsewhere the flag is an error.
set(velmora_hardening_flags -fstack-protector-strong -fstack-clash-protection -fcf-protection)
foreach(flag IN LISTS velmora_hardening_flags)
  string(MAKE_C_IDENTIFIER "velmora_has${flag}" flag_variable)
  check_cxx_compiler_flag(${flag} ${flag_variable})
  if(${flag_variable})
    add_compile_options(${flag})
  endif()
endforeach()

# _FORTIFY_SOURCE needs the optimiser (glibc warns without it, and warnings
# are errors here), and under AddressSanitizer the checked variants would
# hide the accesses the sanitizer is there to see: it is defined only for the
# optimised configurations of uninstrumented builds.
set(VELMORA_FORTIFY ON)
if(VELMORA_SANITIZE OR VELMORA_BUILD_FUZZ)
  set(VELMORA_FORTIFY OFF)
endif()
if(VELMORA_FORTIFY)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

add_link_options(LINKER:-z,relro LINKER:-z,now)
