# `cpack --config BUILD/CPackConfig.cmake` builds one Debian package with
# both programs and both manual pages under /usr. The host library and its
# header are a separate install component and are not packaged.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-archive-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <maintainers@velmora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "unpack one untrusted 7-Zip, RAR or RAR5 archive, or refuse")
set(CPACK_PACKAGE_DESCRIPTION
  "velmora-archive-helper unpacks exactly one untrusted archive into a new private staging directory and refuses everything it cannot prove safe with one fixed sentence. velmora-extract runs it with a private snapshot and staging directory and moves the result into place only on success.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# What the two programs load: libarchive, ICU, libseccomp and zlib for the helper, and
# the C and C++ runtimes (glibc 2.34 for posix_spawn_file_actions_addclosefrom_np).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libarchive13 (>= 3.6), libc6 (>= 2.34), libgcc-s1, libicu72, libseccomp2 (>= 2.5), libstdc++6 (>= 12), zlib1g")
include(CPack)
