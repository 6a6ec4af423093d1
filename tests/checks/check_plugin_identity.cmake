# Checks the plugin identity of the built binaries:
#  - the program and the plugin library each hold, in a read-only section
#    ".qtmetadata", exactly the module's 50-byte plugin metadata block;
#  - the program contains both plugin entry points but exports neither, so it
#    cannot itself be loaded as a plugin; the plugin library exports both.
#
# cmake -DPROGRAM=<gorvy> -DPLUGIN=<libgorvyplugin.so> -DOBJCOPY=<objcopy>
#       -DREADELF=<readelf> -DNM=<nm> -DWORK_DIR=<dir> -P check_plugin_identity.cmake

foreach(var PROGRAM PLUGIN OBJCOPY READELF NM WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

# "QTMETADATA !", format 0, Qt 5.15, no architecture requirements, then the
# CBOR map {2: "zuvra.Qt.zuPlugin", 3: "GorvyModule"} of indefinite length.
set(expected_hex
  "51544d4554414441544120210005" "0f00" "bf02" "71"
  "7a757672612e51742e7a75506c7567696e"
  "036b" "476f7276794d6f64756c65" "ff")
string(CONCAT expected_hex ${expected_hex})

set(failures "")

function(run_tool out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${errors}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

function(check_metadata binary label)
  get_filename_component(name "${binary}" NAME)
  set(dump "${WORK_DIR}/${name}.qtmetadata.bin")
  file(REMOVE "${dump}")
  run_tool(ignored ${OBJCOPY} -O binary --only-section=.qtmetadata "${binary}" "${dump}")
  file(READ "${dump}" actual_hex HEX)
  if(NOT actual_hex STREQUAL expected_hex)
    string(LENGTH "${actual_hex}" digits)
    math(EXPR size "${digits} / 2")
    list(APPEND failures "${label}: .qtmetadata holds ${size} bytes ${actual_hex}, expected 50 bytes ${expected_hex}")
  endif()

  run_tool(sections ${READELF} -S -W "${binary}")
  string(REGEX MATCHALL "\\.qtmetadata[^\n]*" lines "${sections}")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    list(APPEND failures "${label}: ${count} .qtmetadata sections")
  else()
    # The flags column: allocated, not writable.
    string(REGEX MATCH "[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +([A-Za-z]*)" _ "${lines}")
    if(NOT CMAKE_MATCH_1 MATCHES "A" OR CMAKE_MATCH_1 MATCHES "W")
      list(APPEND failures "${label}: .qtmetadata flags \"${CMAKE_MATCH_1}\", expected read-only data")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Names of the plugin entry points among nm's output lines.
function(entry_points out nm_output)
  set(found "")
  foreach(symbol qt_plugin_instance qt_plugin_query_metadata)
    if(nm_output MATCHES "[ \n]${symbol}\n")
      list(APPEND found ${symbol})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

check_metadata("${PROGRAM}" "program")
check_metadata("${PLUGIN}" "plugin")

run_tool(program_dynamic ${NM} -D "${PROGRAM}")
string(REGEX MATCHALL "[^\n]*qt_plugin_[^\n]*" exported "${program_dynamic}")
if(exported)
  list(APPEND failures "program exports ${exported}")
endif()

run_tool(program_symbols ${NM} "${PROGRAM}")
entry_points(present "${program_symbols}")
if(NOT present STREQUAL "qt_plugin_instance;qt_plugin_query_metadata")
  list(APPEND failures "program contains entry points \"${present}\", expected both")
endif()

run_tool(plugin_dynamic ${NM} -D --defined-only "${PLUGIN}")
entry_points(plugin_exported "${plugin_dynamic}")
if(NOT plugin_exported STREQUAL "qt_plugin_instance;qt_plugin_query_metadata")
  list(APPEND failures "plugin exports \"${plugin_exported}\", expected both entry points")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "plugin identity:\n  ${text}")
endif()
message(STATUS "plugin identity: metadata block and entry points as expected")
