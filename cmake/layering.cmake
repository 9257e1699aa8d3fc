# Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
# One library per module of src/, each linking only the modules it may use,
# and two checks that hold every source to that table, so that a sideways
# dependency fails the build instead of going unnoticed in a program that
# links everything anyway:
#  - the link check: each module's objects, all of them, are linked into a
#    program with only the libraries the module may use, so a call into any
#    other module is an undefined reference;
#  - the include check: every #include "module/..." of a module's sources
#    must name a module it may use (or a header it is allowed alone), which
#    also catches the headers that hold only constants or inline code.

set(VELMORA_LAYERING_MAIN ${CMAKE_CURRENT_LIST_DIR}/layering_main.cpp)
set(VELMORA_LAYERING_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layering.cmake)

# velmora_module(name SOURCES ... USES modules... [LINK libraries...])
# makes the static library velmora_<name> from src/<name>/, linked publicly
# to velmora_<used> for each module it USES, and privately to the external
# LINK libraries, with its link check.
function(velmora_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;USES;LINK")
  add_library(velmora_${name} STATIC ${arg_SOURCES})
  target_include_directories(velmora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  foreach(used IN LISTS arg_USES)
    target_link_libraries(velmora_${name} PUBLIC velmora_${used})
  endforeach()
  target_link_libraries(velmora_${name} PRIVATE ${arg_LINK} velmora_warnings)
  velmora_allow_includes(${name} ${name} ${arg_USES})
  velmora_link_check(${name} velmora_${name})
endfunction()

# The module's sources may include the headers of these modules (a name) or
# these headers alone (a path such as common/limits.h).
function(velmora_allow_includes name)
  string(REPLACE ";" " " allowed "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY VELMORA_LAYERS "${name}=${allowed}")
endfunction()

# Links every object of target into a program of its own with nothing but
# what target itself links.
function(velmora_link_check name target)
  add_executable(velmora_layering_${name} ${VELMORA_LAYERING_MAIN} $<TARGET_OBJECTS:${target}>)
  target_link_libraries(velmora_layering_${name} PRIVATE ${target})
endfunction()

# Run once every module is declared: the include check over src/, at build
# time, again whenever a source changes.
function(velmora_include_check)
  get_property(layers GLOBAL PROPERTY VELMORA_LAYERS)
  string(REPLACE ";" "," layers "${layers}")
  string(REPLACE "=" ":" layers "${layers}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layering.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src" "-DLAYERS=${layers}"
            -P ${VELMORA_LAYERING_SCRIPT}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${sources} ${VELMORA_LAYERING_SCRIPT}
    COMMENT "Checking the includes of src/ against the module table"
    VERBATIM)
  add_custom_target(velmora_layering ALL DEPENDS ${stamp})
endfunction()
