# Included by tests/CMakeLists.txt: every fuzz target, built without libFuzzer
# around a small driver, runs on its seed corpus and on the crash inputs kept in
# fuzz/regressions/<target>/, so that whatever the fuzzers once found stays
# fixed in every build, the sanitizer build included.
include(${CMAKE_CURRENT_LIST_DIR}/fuzztargets.cmake)

gorvy_add_fuzz_seeds()
set(gorvy_fuzz_seed_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzzseeds)
add_test(NAME fuzz_seeds COMMAND gorvy_fuzz_seeds ${gorvy_fuzz_seed_dir})
set_tests_properties(fuzz_seeds PROPERTIES FIXTURES_SETUP gorvy_fuzz_seeds LABELS unit)

foreach(name ${GORVY_FUZZ_TARGETS})
  add_executable(fuzzreplay_${name} ${GORVY_FUZZ_DIR}/fuzz${name}.cpp ${GORVY_FUZZ_DIR}/replaymain.cpp
                                    ${GORVY_FUZZ_DIR}/fuzzcheck.h)
  target_include_directories(fuzzreplay_${name} PRIVATE ${GORVY_FUZZ_DIR})
  target_link_libraries(fuzzreplay_${name} PRIVATE ${GORVY_FUZZ_LIBS_${name}} Qt5::Core gorvy_warnings)
  add_test(NAME fuzzreplay_${name}
           COMMAND fuzzreplay_${name} ${gorvy_fuzz_seed_dir}/${name} ${GORVY_FUZZ_DIR}/regressions/${name})
  set_tests_properties(fuzzreplay_${name} PROPERTIES FIXTURES_REQUIRED gorvy_fuzz_seeds TIMEOUT 120 LABELS unit)
endforeach()
