# Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# `cpack --config BUILD/CPackConfig.cmake` builds two Debian packages from
# the install components of cmake/install.cmake:
#   velmora-archive-helper  both programs, both manual pages;
#   libvelmora-host-dev     the host library, its header, CMake package and
#                           .pc file, for building host programs.
# Dependencies are computed by dpkg-shlibdeps from what the programs load,
# so they follow the libraries of the release the package is built on; to
# them is added the one libarchive release the helper's checks are proven
# against, which the helper also checks when it starts.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VELMORA_RUNTIME_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <maintainers@velmora.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VELMORA_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
# Any Debian revision of the modelled upstream release, and no other release;
# nothing when the helper links its own copy of that release.
string(REGEX MATCH "^[0-9]+\\.[0-9]+" velmora_libarchive_series ${VELMORA_MODELLED_LIBARCHIVE})
string(REGEX MATCH "[0-9]+$" velmora_libarchive_patch ${VELMORA_MODELLED_LIBARCHIVE})
math(EXPR velmora_libarchive_next "${velmora_libarchive_patch} + 1")
if(NOT VELMORA_LIBARCHIVE_PREFIX)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libarchive13 (>= ${VELMORA_MODELLED_LIBARCHIVE}), libarchive13 (<< ${velmora_libarchive_series}.${velmora_libarchive_next}~)")
endif()
# The summary, then the extended description: lines of at most 80 columns,
# which CPack indents by one space.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "unpack one untrusted 7-Zip, RAR or RAR5 archive, or refuse
velmora-archive-helper unpacks exactly one untrusted archive into a new
private staging directory, confined by resource limits, Landlock and a
system-call allowlist from before the first byte it parses, and refuses
everything it cannot prove safe with one fixed sentence.
velmora-extract runs it on a private snapshot of the archive and moves the
tree into place only on success, leaving nothing behind otherwise.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${VELMORA_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The library runs the helper and holds its sentence table: the helper of
# the same version.
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
# The static library folds staged names with ICU, which its users link.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libicu-dev (>= 72)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "host library for velmora-archive-helper (development files)
velmora_host runs velmora-archive-helper on one untrusted archive the way
velmora-extract does: a private snapshot and staging directory, a clean child
process with a deadline, the answer parsed strictly and the tree renamed into
place only on success.

This package holds the static library, its C++17 header, the CMake package
velmora_host (target velmora::host) and velmora_host.pc.")

include(CPack)
