# Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where, in two components:
#   runtime (the default): velmora-extract in bin/, the helper in
#     libexec/velmora/ (no person runs it; velmora-extract finds it there),
#     both manual pages compressed, and the copyright and changelog;
#   development (`--component development` only): libvelmora_host.a,
#     host/host.h below include/velmora/, the CMake package velmora_host
#     (target velmora::host) and velmora_host.pc, with their own copyright
#     and changelog.
# debian/ makes one Debian package of each (and the -dbgsym package).

include(CMakePackageConfigHelpers)

set(VELMORA_RUNTIME_PACKAGE velmora-archive-helper)
set(VELMORA_DEVELOPMENT_PACKAGE libvelmora-host-dev)

install(TARGETS velmora-extract RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS velmora-archive-helper RUNTIME DESTINATION ${VELMORA_HELPER_DIR} COMPONENT runtime)
# A stripped installation (`cmake --install --strip`) is stripped as
# Debian strips: the compiler's .comment and the .note section go too.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program \"${CMAKE_INSTALL_BINDIR}/velmora-extract\" \"${VELMORA_HELPER_DIR}/velmora-archive-helper\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()" COMPONENT runtime)

# Debian's manual pages and changelogs are compressed with gzip -9n: no
# name or time in the header, so the same page gives the same bytes.
find_program(VELMORA_GZIP gzip REQUIRED)
set(velmora_compressed)
foreach(source IN ITEMS man/velmora-archive-helper.1 man/velmora-extract.1 debian/changelog)
  get_filename_component(name ${source} NAME)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/compressed/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/compressed
    COMMAND sh -c "\"$1\" -9n -c \"$2\" >\"$3\"" gzip ${VELMORA_GZIP} ${CMAKE_CURRENT_SOURCE_DIR}/${source} ${output}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND velmora_compressed ${output})
endforeach()
add_custom_target(velmora_compressed_docs ALL DEPENDS ${velmora_compressed})

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/compressed/velmora-archive-helper.1.gz
              ${CMAKE_CURRENT_BINARY_DIR}/compressed/velmora-extract.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
foreach(component_package IN ITEMS "runtime;${VELMORA_RUNTIME_PACKAGE}" "development;${VELMORA_DEVELOPMENT_PACKAGE}")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  if(component STREQUAL "development")
    set(exclude EXCLUDE_FROM_ALL)
  else()
    set(exclude)
  endif()
  install(FILES debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/compressed/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} ${exclude})
endforeach()

# The development component. The CMake package finds everything relative to
# where it is installed.
set(velmora_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/velmora_host)
# Both libraries: velmora::host is the shared one, which host programs link
# so that a fix reaches them with the library; velmora::host_static the
# static one, for a program that must not depend on the library's package
# at run time (velmora-extract links it).
install(TARGETS velmora_host velmora_host_shared EXPORT velmora_host-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development EXCLUDE_FROM_ALL
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development EXCLUDE_FROM_ALL)
# Stripped, a static library loses only its debugging information, and its
# members their timestamps and owners (-D), as Debian strips them.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment --remove-section=.note
      --enable-deterministic-archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:velmora_host>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT development EXCLUDE_FROM_ALL)
# <velmora/host.h> and <velmora/host_c.h>; velmora/host/host.h forwards to
# the former, for programs written against "host/host.h".
install(FILES src/host/host.h src/host/host_c.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora
  COMPONENT development EXCLUDE_FROM_ALL)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/install/host/host.h CONTENT
"// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The former name of <velmora/host.h>.
#include <velmora/host.h>
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/host/host.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora/host
  COMPONENT development EXCLUDE_FROM_ALL)
install(EXPORT velmora_host-targets NAMESPACE velmora:: DESTINATION ${velmora_cmake_dir}
  COMPONENT development EXCLUDE_FROM_ALL)

set(VELMORA_INSTALLED_HELPER_PATH ${VELMORA_HELPER_DIR}/velmora-archive-helper)
configure_package_config_file(cmake/velmora_hostConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/velmora_hostConfig.cmake
  INSTALL_DESTINATION ${velmora_cmake_dir}
  PATH_VARS VELMORA_INSTALLED_HELPER_PATH)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/velmora_hostConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velmora_hostConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/velmora_hostConfigVersion.cmake
  DESTINATION ${velmora_cmake_dir} COMPONENT development EXCLUDE_FROM_ALL)

# The .pc file finds the prefix from where it lies (${pcfiledir}), so an
# installation moved elsewhere, or read with pkg-config --define-prefix,
# still names its own files.
file(RELATIVE_PATH velmora_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" velmora_pc_to_prefix "${velmora_pc_to_prefix}")
set(prefix "\${pcfiledir}/${velmora_pc_to_prefix}")
set(libdir "${CMAKE_INSTALL_LIBDIR}")
set(includedir "${CMAKE_INSTALL_INCLUDEDIR}")
set(helper "${VELMORA_INSTALLED_HELPER_PATH}")
set(version "${PROJECT_VERSION}")
configure_file(cmake/velmora_host.pc.in ${CMAKE_CURRENT_BINARY_DIR}/install/velmora_host.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/velmora_host.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development EXCLUDE_FROM_ALL)
