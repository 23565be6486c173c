# The unit tests and the shell's display tests once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in the tree ${CMAKE_BINARY_DIR}/sanitize as part of this build; its
# entries ("sanitize.…", label "sanitize") are entries of this tree's CTest.
option(BRIMVALE_SANITIZER_TESTS "Build and run the unit and display tests with sanitizers as well" ON)
if(NOT BRIMVALE_SANITIZER_TESTS)
  return()
endif()
# Without UBSan's vptr check: on each miss of its type cache it probes the object's memory through
# a pipe, so in a process that is out of file descriptors (which the hand-over tests bring about on
# purpose) it cannot open one and reports a valid object as having an invalid vptr. Objects that
# were freed or overwritten are still found by ASan.
brimvale_add_nested_tree(sanitize "unit_tests;shell_display_tests"
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  -DBRIMVALE_SANITIZE=address,undefined -DBRIMVALE_NO_SANITIZE=vptr -DBRIMVALE_BUILD_TESTS=ON -DBRIMVALE_E2E_PORT=${BRIMVALE_E2E_PORT})
