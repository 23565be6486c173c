# End-to-end tests: the real program (the variant whose page talks to the fake CloudKit server on
# 127.0.0.1:${BRIMVALE_E2E_PORT}) in a private desktop session, observed from outside.
#
# Each test method of each tests/e2e/test_*.py file is one CTest entry (e2e.<file>.<method without
# "test_">, so `ctest -R e2e.bad_input` still picks a whole file): each gets a display session and a
# time-out of its own, and a slow machine cannot push a whole file past one budget. The methods
# are read from the files when CMake configures; editing a file configures again. All entries
# share the fake server's fixed port, hence the resource lock.
#
# Files named test_wayland*.py run in a Wayland session (tests/support/wayland-session.sh: a headless
# weston, no X display), where the program is a native Wayland client.
#
# Budgets: the harness waits for each state as it comes (polling with back-off) and gives up only
# after its budget times BRIMVALE_E2E_BUDGET_SCALE (default 3), which holds on a loaded 2-core
# machine; TIMEOUT only catches a test that hangs outright.
file(GLOB E2E_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(test_file ${E2E_TEST_FILES})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test_file})
  get_filename_component(test_module ${test_file} NAME_WE)
  string(REGEX REPLACE "^test_" "" file_name ${test_module})
  set(session_runner display-session.sh)
  set(session_labels "e2e;display")
  if(file_name MATCHES "^wayland")
    set(session_runner wayland-session.sh)
    set(session_labels "e2e;display;wayland")
  endif()
  file(STRINGS ${test_file} lines REGEX "^(class [A-Za-z_0-9]+\\(|    def test_[A-Za-z_0-9]+\\()")
  set(test_class "")
  set(methods 0)
  foreach(line ${lines})
    if(line MATCHES "^class ([A-Za-z_0-9]+)\\(")
      set(test_class ${CMAKE_MATCH_1})
    elseif(line MATCHES "^    def test_([A-Za-z_0-9]+)\\(" AND test_class)
      set(method ${CMAKE_MATCH_1})
      math(EXPR methods "${methods} + 1")
      add_test(NAME e2e.${file_name}.${method}
        COMMAND ${CMAKE_SOURCE_DIR}/tests/support/${session_runner}
                ${Python3_EXECUTABLE} -m unittest -v ${test_module}.${test_class}.test_${method}
        WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
      set_tests_properties(e2e.${file_name}.${method} PROPERTIES
        TIMEOUT 600
        RESOURCE_LOCK fake_cloudkit_port
        LABELS "${session_labels}"
        ENVIRONMENT "BRIMVALE_BIN=$<TARGET_FILE:brimvale-e2e>;BRIMVALE_FAKES_DIR=${CMAKE_SOURCE_DIR}/tests/fakes;BRIMVALE_FAKE_PORT=${BRIMVALE_E2E_PORT};PYTHONDONTWRITEBYTECODE=1")
    endif()
  endforeach()
  if(methods EQUAL 0)
    message(FATAL_ERROR "${test_file}: no test methods found (expected `class Name(` and `    def test_name(`)")
  endif()
endforeach()
