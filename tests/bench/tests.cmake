# The benchmark's bare web view (bench/bare_view.c) shows what any program on the engine pays with
# the program's settings; it shares no code with the program, so a check keeps its settings the
# program's backend's, call for call (engine_settings.py says what counts). The check reads the
# sources and needs no benchmark build; test_engine_settings.py tests the reader itself.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME bench.bare_view_settings
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/engine_settings.py
          ${CMAKE_SOURCE_DIR}/bench/bare_view.c ${CMAKE_SOURCE_DIR}/shell/${BRIMVALE_SHELL_BACKEND})
add_test(NAME bench.settings_reader
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_engine_settings
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(bench.bare_view_settings bench.settings_reader PROPERTIES
  TIMEOUT 60
  LABELS "bench"
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
