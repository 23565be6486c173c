# The settings of a sanitizer tree (BRIMVALE_SANITIZE), included by tests/CMakeLists.txt.
# Its entries carry the prefix "sanitize." and the label "sanitize". Every test program runs through
# with-options.sh, which sets ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS (a launcher rather than
# the ENVIRONMENT property, because the test discovery of unit_tests runs the program as well and
# flattens property lists).
set(BRIMVALE_TEST_PREFIX "sanitize.")
set(BRIMVALE_TEST_LABELS ";sanitize")
set(BRIMVALE_SANITIZER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with-options.sh)
# Targets created from here on in tests/ (unit_tests, shell_display_tests) run through it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${BRIMVALE_SANITIZER_LAUNCHER})
# The display tests start their program through display-session.sh, so they name it themselves.
set(BRIMVALE_DISPLAY_TEST_LAUNCHER ${BRIMVALE_SANITIZER_LAUNCHER})
