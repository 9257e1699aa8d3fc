# Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# libvelmora_host.so.1: the host library's objects (the static library's,
# position-independent) as a shared library, so that a fix reaches every
# host program with the package instead of a rebuild of each. Only the
# public interface is exported, every symbol under the version
# VELMORA_HOST_1 (src/host/velmora_host.map): the C++ functions of host.h
# and the C functions of host_c.h. Everything else (the path policy, the
# registry, the POSIX toolkit, the inlined standard library) is local, so no
# program can come to depend on it and no other library's symbol of the same
# name is interposed on it. ICU is linked, not exported. Our own build only:
# a project that adds this tree gets the static library.
set(velmora_host_map ${PROJECT_SOURCE_DIR}/src/host/velmora_host.map)
add_library(velmora_host_shared SHARED $<TARGET_OBJECTS:velmora_host> $<TARGET_OBJECTS:velmora_posix>
  $<TARGET_OBJECTS:velmora_platform> $<TARGET_OBJECTS:velmora_paths_objects>)
add_library(velmora::host_shared ALIAS velmora_host_shared)
target_link_libraries(velmora_host_shared PRIVATE ICU::uc)
target_link_options(velmora_host_shared PRIVATE -Wl,--version-script=${velmora_host_map})
# Every symbol resolved at link time, but under the sanitizers, whose
# runtime the program brings, not the shared library.
if(NOT VELMORA_SANITIZE AND NOT VELMORA_BUILD_FUZZ)
  target_link_options(velmora_host_shared PRIVATE -Wl,-z,defs)
endif()
set_target_properties(velmora_host_shared PROPERTIES
  OUTPUT_NAME velmora_host
  EXPORT_NAME host
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${velmora_host_map})
target_include_directories(velmora_host_shared INTERFACE
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/velmora>)
target_compile_features(velmora_host_shared INTERFACE cxx_std_17)
set_target_properties(velmora_host PROPERTIES EXPORT_NAME host_static)
