# Page tests: the real web/ files (tokens substituted by the harness) in Debian's headless
# Chromium, driven by playwright-core from npm and Node's built-in test runner.
#
# One CTest entry per test file (page.<file>, e.g. page.view for view.test.js), so that the files
# run in parallel with the rest of the suite and each has a time-out of its own: as one entry the
# whole set could pass its budget on a loaded 2-core machine without anything being wrong. The
# entry page.setup (a fixture that every file needs) checks the tools and installs the pinned
# playwright-core with `npm ci` when needed, once, before any file runs; run.sh fails with the
# install step (scripts/install-deps.sh --tests) when node, npm or /usr/bin/chromium is missing.
# The harness's own waits scale with BRIMVALE_PAGE_BUDGET_SCALE (default 3, see harness.js).
find_program(BRIMVALE_BASH bash REQUIRED)
add_test(NAME page.setup
  COMMAND ${BRIMVALE_BASH} ${CMAKE_CURRENT_LIST_DIR}/run.sh --install-only
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(page.setup PROPERTIES
  TIMEOUT 600
  FIXTURES_SETUP page_dependencies
  LABELS "page")
file(GLOB PAGE_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.js)
foreach(test_file ${PAGE_TEST_FILES})
  get_filename_component(file_name ${test_file} NAME)
  string(REGEX REPLACE "\\.test\\.js$" "" entry ${file_name})
  add_test(NAME page.${entry}
    COMMAND ${BRIMVALE_BASH} ${CMAKE_CURRENT_LIST_DIR}/run.sh ${file_name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(page.${entry} PROPERTIES
    TIMEOUT 600
    FIXTURES_REQUIRED page_dependencies
    LABELS "page")
endforeach()
