# How the project's own libraries are declared, so that each is built alike.
#
# gorvy_add_library(NAME [STATIC|SHARED|MODULE|INTERFACE] [SOURCES file...])
#   One library of the project: add_library(NAME TYPE SOURCES...), the
#   project's warning flags (gorvy_warnings, privately: they are the
#   project's, not its users') on everything it compiles, and the alias
#   gorvy::NAME for linking it. The target keeps its name, so its output
#   name, version and link lines stay what they are (libzuTools.so.1 from
#   zutools). An INTERFACE library compiles nothing of its own; its users
#   compile its headers with their own flags.
#
# gorvy_warnings and gorvy_version (root CMakeLists.txt) are not declared
# through it: they are the flags and the generated header the function and
# the programs use, not libraries of their own.
function(gorvy_add_library name)
  cmake_parse_arguments(L "STATIC;SHARED;MODULE;INTERFACE" "" "SOURCES" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "gorvy_add_library(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  set(type "")
  foreach(kind STATIC SHARED MODULE INTERFACE)
    if(L_${kind})
      if(type)
        message(FATAL_ERROR "gorvy_add_library(${name}): both ${type} and ${kind}")
      endif()
      set(type ${kind})
    endif()
  endforeach()
  if(NOT type)
    message(FATAL_ERROR "gorvy_add_library(${name}): say STATIC, SHARED, MODULE or INTERFACE")
  endif()

  add_library(${name} ${type} ${L_SOURCES})
  if(NOT type STREQUAL "INTERFACE")
    target_link_libraries(${name} PRIVATE gorvy_warnings)
  endif()
  add_library(gorvy::${name} ALIAS ${name})
endfunction()
