# The Debian package: built by CPack from this tree's `brimvale` (not the end-to-end variant),
# unpacked into a temporary root and checked there, with the packaged program in a private desktop
# session. Installs nothing on the machine.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME package
  COMMAND ${CMAKE_SOURCE_DIR}/tests/support/display-session.sh
          ${Python3_EXECUTABLE} -m unittest -v test_package
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(package PROPERTIES
  TIMEOUT 600
  LABELS "package;display"
  ENVIRONMENT "BRIMVALE_BUILD_DIR=${CMAKE_BINARY_DIR};BRIMVALE_BIN=$<TARGET_FILE:brimvale>;BRIMVALE_E2E_BIN=$<TARGET_FILE:brimvale-e2e>;BRIMVALE_CPACK=${CMAKE_CPACK_COMMAND};BRIMVALE_VERSION=${PROJECT_VERSION};PYTHONDONTWRITEBYTECODE=1")
