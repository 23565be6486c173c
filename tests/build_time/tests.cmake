# The build time that `build_epoch` answers follows the build: a tool that prints the compiled-in
# value, and a test that rebuilds it in a copy of the source tree (build_epoch_test.sh).
add_executable(print_build_epoch ${CMAKE_CURRENT_LIST_DIR}/print_build_epoch.cpp)
target_link_libraries(print_build_epoch PRIVATE brimvale_build_epoch)

find_program(BRIMVALE_BASH bash REQUIRED)
add_test(NAME build.epoch
  COMMAND ${BRIMVALE_BASH} ${CMAKE_CURRENT_LIST_DIR}/build_epoch_test.sh
          ${CMAKE_SOURCE_DIR} ${CMAKE_COMMAND} "${CMAKE_GENERATOR}")
set_tests_properties(build.epoch PROPERTIES TIMEOUT 600 LABELS "build")
