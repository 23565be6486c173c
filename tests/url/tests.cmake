# This URL parser against the reference parser of the URL Standard (whatwg-url from npm, pinned by
# package-lock.json) on the URLs of corpus.txt (written by generate.js): both must give the same
# serialisation, or both fail. compare.js lists the differences that stay, with their reasons.
#
# url_print prints this parser's result for each line; url.setup (a fixture, like page.setup)
# installs the pinned package with `npm ci` when needed.
add_executable(url_print ${CMAKE_CURRENT_LIST_DIR}/url_print.cpp)
target_link_libraries(url_print PRIVATE brimvale_shell)

find_program(BRIMVALE_BASH bash REQUIRED)
add_test(NAME url.setup
  COMMAND ${BRIMVALE_BASH} ${CMAKE_CURRENT_LIST_DIR}/run.sh --install-only
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(url.setup PROPERTIES
  TIMEOUT 600
  FIXTURES_SETUP url_reference
  LABELS "url")
add_test(NAME url.whatwg
  COMMAND ${BRIMVALE_BASH} ${CMAKE_CURRENT_LIST_DIR}/run.sh $<TARGET_FILE:url_print>
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(url.whatwg PROPERTIES
  TIMEOUT 300
  FIXTURES_REQUIRED url_reference
  LABELS "url")
