# Every file the build compiles gets the project's warning flags (the target
# gorvy_warnings: -Wall -Wextra, and -Werror with GORVY_WERROR), so that CI's
# -Werror reaches every library, program and test. Reads the build's
# compile_commands.json, which lists each compiled file with its command.
# cmake -DCOMPILE_COMMANDS=<build>/compile_commands.json -DWERROR=<ON|OFF>
#       -P check_warning_flags.cmake
foreach(var COMPILE_COMMANDS WERROR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

set(flags -Wall -Wextra)
if(WERROR)
  list(APPEND flags -Werror)
endif()

file(READ "${COMPILE_COMMANDS}" commands)
string(JSON count LENGTH "${commands}")
if(count EQUAL 0)
  message(FATAL_ERROR "${COMPILE_COMMANDS} lists no file")
endif()
math(EXPR last "${count} - 1")
set(failures "")
foreach(index RANGE ${last})
  string(JSON file GET "${commands}" ${index} file)
  string(JSON command GET "${commands}" ${index} command)
  set(missing "")
  foreach(flag ${flags})
    string(FIND " ${command} " " ${flag} " at)
    if(at EQUAL -1)
      string(APPEND missing " ${flag}")
    endif()
  endforeach()
  if(missing)
    string(APPEND failures "\n  ${file}: without${missing}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "compiled without the project's warning flags:${failures}")
endif()
message(STATUS "${count} files, each with ${flags}")
