# The fuzz targets of this folder (see CMakeLists.txt here), built by clang in the tree
# ${CMAKE_BINARY_DIR}/fuzz as part of this build; their smoke runs (label "fuzz") are entries of
# this tree's CTest. A tree of its own because libFuzzer needs clang and every library the targets
# link must be built with its coverage instrumentation; the targets' libraries only are built there.
option(BRIMVALE_FUZZ_TESTS "Build the fuzz targets and run each for a short time" ON)
if(NOT BRIMVALE_FUZZ_TESTS)
  return()
endif()
find_program(BRIMVALE_CLANG clang)
find_program(BRIMVALE_CLANGXX clang++)
if(NOT BRIMVALE_CLANG OR NOT BRIMVALE_CLANGXX)
  message(FATAL_ERROR "the fuzz targets need clang; run: sudo scripts/install-deps.sh --tests "
                      "(or configure with -DBRIMVALE_FUZZ_TESTS=OFF)")
endif()
brimvale_add_nested_tree(fuzz brimvale_fuzz_targets
  -DCMAKE_C_COMPILER=${BRIMVALE_CLANG} -DCMAKE_CXX_COMPILER=${BRIMVALE_CLANGXX}
  -DBRIMVALE_FUZZ=ON -DBRIMVALE_BUILD_TESTS=OFF)
