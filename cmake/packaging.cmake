# Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# The Debian packages are built by debian/ (dpkg-buildpackage), from the
# install components of cmake/install.cmake. Their dependencies are
# computed by dpkg-shlibdeps from what the programs load; to them
# debian/rules adds the one libarchive release the helper's checks are
# proven against, which the helper also checks when it starts, as this
# build writes it: any Debian revision of that release and no other, or
# nothing when the helper links its own copy of it.
string(REGEX MATCH "^[0-9]+\\.[0-9]+" velmora_libarchive_series ${VELMORA_MODELLED_LIBARCHIVE})
string(REGEX MATCH "[0-9]+$" velmora_libarchive_patch ${VELMORA_MODELLED_LIBARCHIVE})
math(EXPR velmora_libarchive_next "${velmora_libarchive_patch} + 1")
set(velmora_libarchive_depends "")
if(NOT VELMORA_LIBARCHIVE_PREFIX)
  set(velmora_libarchive_depends
    "libarchive13 (>= ${VELMORA_MODELLED_LIBARCHIVE}), libarchive13 (<< ${velmora_libarchive_series}.${velmora_libarchive_next}~)")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/libarchive-depends "${velmora_libarchive_depends}\n")
