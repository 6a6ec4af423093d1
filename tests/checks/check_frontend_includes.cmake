# The host side's tiers, one folder each: the request core (core/) and the
# module session (session/) at the bottom; the front-ends on them (the
# control socket, MQTT, the web dashboard, zuhost's command interpreter),
# each with its transport in its own folder; the controller's side of the
# fleet (fleet/), which puts the dashboard on MQTT; the recording of the
# fleet's history from the dashboards and the daemon's audit (recorder/,
# beside fleet/, on web/, session/ and history/); and the programs that
# wire them together (serve/, zuhost/). A folder includes only the folders
# below it. One value each, written once: the JSON integer bound, the batch
# limit, the status names and the topic prefix. Run with
# -DSOURCE_DIR=<source>.
set(framework zutools cmdline)
set(core_may ${framework})
set(metrics_may ${framework})
set(history_may ${framework})
set(session_may core ${framework})
set(control_may session core ${framework})
set(mqtt_may session core ${framework})
set(web_may metrics session core ${framework})
set(interpreter_may session core ${framework})
set(fleet_may mqtt web session core ${framework})
set(recorder_may web history metrics session core ${framework})
set(tiers core metrics history session control mqtt web interpreter fleet recorder)
# Every folder of the host side, for what a header may name.
set(host_folders core metrics history session control mqtt web interpreter fleet recorder serve zuhost)

set(failures "")
foreach(tier ${tiers})
  file(GLOB units RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${tier}/*.h" "${SOURCE_DIR}/${tier}/*.cpp")
  foreach(unit ${units})
    file(STRINGS "${SOURCE_DIR}/${unit}" includes REGEX "^#include \"[^\"]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(NOT header MATCHES "^([a-z]+)/")
        continue()
      endif()
      set(folder "${CMAKE_MATCH_1}")
      if(folder STREQUAL tier)
        continue()
      endif()
      list(FIND host_folders ${folder} onHostSide)
      list(FIND ${tier}_may ${folder} allowed)
      if(NOT onHostSide EQUAL -1 AND allowed EQUAL -1)
        string(APPEND failures "  ${unit} (${tier}) includes ${header}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# A library's private headers (_p.h) are its own: no other folder of the
# host side includes one.
foreach(folder ${host_folders})
  file(GLOB units RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(unit ${units})
    file(STRINGS "${SOURCE_DIR}/${unit}" includes REGEX "^#include \"[a-z]+/[^\"]+_p\\.h\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([a-z]+)/.*" "\\1" owner "${line}")
      if(NOT owner STREQUAL folder)
        string(APPEND failures "  ${unit} includes a private header of ${owner}/: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# Where each value is written: the one file that may hold it.
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/core/*.cpp" "${SOURCE_DIR}/core/*.h" "${SOURCE_DIR}/session/*.cpp"
     "${SOURCE_DIR}/session/*.h" "${SOURCE_DIR}/control/*.cpp" "${SOURCE_DIR}/control/*.h"
     "${SOURCE_DIR}/mqtt/*.cpp" "${SOURCE_DIR}/mqtt/*.h" "${SOURCE_DIR}/web/*.cpp"
     "${SOURCE_DIR}/web/*.h" "${SOURCE_DIR}/interpreter/*.cpp" "${SOURCE_DIR}/interpreter/*.h"
     "${SOURCE_DIR}/fleet/*.cpp" "${SOURCE_DIR}/fleet/*.h" "${SOURCE_DIR}/recorder/*.cpp"
     "${SOURCE_DIR}/recorder/*.h" "${SOURCE_DIR}/serve/*.cpp"
     "${SOURCE_DIR}/serve/*.h" "${SOURCE_DIR}/zuhost/*.cpp" "${SOURCE_DIR}/zuhost/*.h"
     "${SOURCE_DIR}/loadtest/*.cpp" "${SOURCE_DIR}/loadtest/*.h" "${SOURCE_DIR}/zutools/*.cpp"
     "${SOURCE_DIR}/zutools/*.h")
set(values
  "9007199254740992|core/vocabulary.h"
  "kMaxBatchOps = |core/vocabulary.h"
  "\"not-writable\"|core/vocabulary.cpp"
  "\"unknown-component\"|core/vocabulary.cpp"
  "\"too-large\"|core/vocabulary.cpp"
  "\"unknown-object\"|core/vocabulary.cpp"
  "\"zu/v1|mqtt/fleetcommand.cpp")
foreach(entry ${values})
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 text)
  list(GET entry 1 home)
  foreach(source ${sources})
    if(source STREQUAL home)
      continue()
    endif()
    file(READ "${SOURCE_DIR}/${source}" content)
    # Comments may name a value; code may not.
    string(REGEX REPLACE "//[^\n]*" "" content "${content}")
    string(FIND "${content}" "${text}" at)
    if(NOT at EQUAL -1)
      string(APPEND failures "  ${source} writes ${text} (its place is ${home})\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "the tiers are not apart:\n${failures}")
endif()
message(STATUS "each folder includes only the folders below it")
