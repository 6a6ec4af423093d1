# The fuzz targets and what each links, shared by the libFuzzer build
# (fuzz/CMakeLists.txt) and by the replay of their seeds and kept crash inputs
# in the test suite (fuzz/replay.cmake).
set(GORVY_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(GORVY_FUZZ_TARGETS hostprotocol zuobject motorframe ldsstream controlprotocol)
set(GORVY_FUZZ_LIBS_hostprotocol module motor zutools)
set(GORVY_FUZZ_LIBS_zuobject objects)
set(GORVY_FUZZ_LIBS_motorframe motor)
set(GORVY_FUZZ_LIBS_ldsstream lds)
set(GORVY_FUZZ_LIBS_controlprotocol control)

# gorvy_add_fuzz_seeds(): the program that writes the seed corpora.
function(gorvy_add_fuzz_seeds)
  add_executable(gorvy_fuzz_seeds ${GORVY_FUZZ_DIR}/fuzzseeds.cpp)
  target_link_libraries(gorvy_fuzz_seeds PRIVATE motor lds zutools testsupport Qt5::Core gorvy_warnings)
endfunction()
