# Display tests of the window shell (tests/shell/shell_test.cpp): a program built on the shell
# library with a page and commands of its own, run under a private desktop session. Each group is
# one CTest entry with a time-out; they need no fixed port and may run in parallel. Each case's child
# has 150 s (kChildLimit in shell_test.cpp, enough for a loaded 2-core machine); the entry's time-out
# covers the four children of the largest group.
add_executable(shell_display_tests ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp)
# GDK for a round trip to the display server before the window icon is read back.
pkg_check_modules(GDK REQUIRED IMPORTED_TARGET gdk-3.0)
target_link_libraries(shell_display_tests PRIVATE brimvale_app brimvale_page PkgConfig::BROTLI PkgConfig::GDK GTest::gtest)

foreach(group
    "local_page:ShellDisplay.LocalPage*"
    "navigation:ShellDisplay.Navigation*"
    "overlay:ShellDisplay.Overlay*"
    "exit_code:Requests/ShellExit.*")
  string(REPLACE ":" ";" parts "${group}")
  list(GET parts 0 name)
  list(GET parts 1 filter)
  add_test(NAME ${BRIMVALE_TEST_PREFIX}shell.${name}
    COMMAND ${BRIMVALE_DISPLAY_TEST_LAUNCHER} ${CMAKE_SOURCE_DIR}/tests/support/display-session.sh
            $<TARGET_FILE:shell_display_tests> --gtest_filter=${filter})
  set_tests_properties(${BRIMVALE_TEST_PREFIX}shell.${name} PROPERTIES TIMEOUT 700 LABELS "shell;display${BRIMVALE_TEST_LABELS}")
endforeach()
