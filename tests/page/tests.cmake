# Page tests: the real web/ files (tokens substituted by the harness) in Debian's headless
# Chromium, driven by playwright-core from npm and Node's built-in test runner.
# run.sh installs playwright-core with `npm ci` when needed and fails with the install step
# (scripts/install-deps.sh --tests) when node, npm or /usr/bin/chromium is missing.
find_program(BRIMVALE_BASH bash REQUIRED)
add_test(NAME page_tests
  COMMAND ${BRIMVALE_BASH} ${CMAKE_CURRENT_LIST_DIR}/run.sh
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(page_tests PROPERTIES
  TIMEOUT 600
  LABELS "page")
