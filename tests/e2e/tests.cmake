# End-to-end tests: the real program (the variant whose page talks to the fake CloudKit server on
# 127.0.0.1:${BRIMVALE_E2E_PORT}) in a private desktop session, observed from outside. Each file is
# one CTest entry; all of them share the fake server's fixed port, hence the resource lock.
file(GLOB E2E_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(test_file ${E2E_TEST_FILES})
  get_filename_component(test_module ${test_file} NAME_WE)
  string(REGEX REPLACE "^test_" "" test_name ${test_module})
  add_test(NAME e2e.${test_name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/display-session.sh
            ${Python3_EXECUTABLE} -m unittest -v ${test_module}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(e2e.${test_name} PROPERTIES
    TIMEOUT 180
    RESOURCE_LOCK fake_cloudkit_port
    LABELS "e2e;display"
    ENVIRONMENT "BRIMVALE_BIN=$<TARGET_FILE:brimvale-e2e>;BRIMVALE_FAKES_DIR=${CMAKE_SOURCE_DIR}/tests/fakes;BRIMVALE_FAKE_PORT=${BRIMVALE_E2E_PORT};PYTHONDONTWRITEBYTECODE=1")
endforeach()
