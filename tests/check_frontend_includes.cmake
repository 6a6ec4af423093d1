# The host side's front-ends meet only in the request core and the module
# session: no file of one front-end includes a header of another, and each
# reaches only its own transport. The wiring (zuhostapp, zuhostdaemon,
# zuhost.cpp) may include them all. One value each, written once: the
# JSON integer bound, the batch limit, the status names and the topic
# prefix. Run with -DSOURCE_DIR=<source>.
set(groups cli control mqtt localdashboard fleetdashboard)
set(cli_files commandsession resultprinter commandhelp commandcompleter watchcommand lineeditor)
set(control_files controlclient controlprotocol controlserver)
set(mqtt_files mqttbridge mqttlink)
set(localdashboard_files localdashboardbackend)
set(fleetdashboard_files fleetdashboardbackend)
# The transports a front-end may use besides core/, zutools/ and the shared
# host units.
set(cli_transports)
set(control_transports)
set(mqtt_transports mqtt)
set(localdashboard_transports web)
set(fleetdashboard_transports web mqtt)
set(all_transports mqtt web)

set(failures "")
foreach(group ${groups})
  foreach(unit ${${group}_files})
    foreach(ext h cpp)
      set(path "${SOURCE_DIR}/host/${unit}.${ext}")
      if(NOT EXISTS "${path}")
        continue()
      endif()
      file(STRINGS "${path}" includes REGEX "^#include \"[^\"]+\"")
      foreach(line ${includes})
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
        # Another front-end's header.
        foreach(other ${groups})
          if(other STREQUAL group)
            continue()
          endif()
          foreach(otherUnit ${${other}_files})
            if(header STREQUAL "host/${otherUnit}.h")
              string(APPEND failures "  host/${unit}.${ext} (${group}) includes ${header} (${other})\n")
            endif()
          endforeach()
        endforeach()
        # A transport that is not its own.
        foreach(transport ${all_transports})
          list(FIND ${group}_transports ${transport} own)
          if(header MATCHES "^${transport}/" AND own EQUAL -1)
            string(APPEND failures "  host/${unit}.${ext} (${group}) includes ${header}\n")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
endforeach()

# Where each value is written: the one file that may hold it.
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/core/*.cpp" "${SOURCE_DIR}/core/*.h" "${SOURCE_DIR}/host/*.cpp"
     "${SOURCE_DIR}/host/*.h" "${SOURCE_DIR}/mqtt/*.cpp" "${SOURCE_DIR}/mqtt/*.h"
     "${SOURCE_DIR}/web/*.cpp" "${SOURCE_DIR}/web/*.h" "${SOURCE_DIR}/loadtest/*.cpp"
     "${SOURCE_DIR}/loadtest/*.h" "${SOURCE_DIR}/zutools/*.cpp" "${SOURCE_DIR}/zutools/*.h")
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
  message(FATAL_ERROR "the front-ends are not apart:\n${failures}")
endif()
message(STATUS "the front-ends meet only in the core and the session")
