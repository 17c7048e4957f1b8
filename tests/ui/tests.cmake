# The browser tests of the pages (tests/ui/run.mjs): Debian's chromium driven
# by playwright-core against Quillmote on 127.0.0.1. They run the program as
# build/quillmote_ui_server on a free port of their own, so a Quillmote on
# 8080 (a developer's, another checkout's) neither stops nor confuses them.
#
# A missing prerequisite (node, playwright-core, chromium, the test videos)
# skips the test on a developer's machine with the command that installs it,
# and fails it where CI or QM_REQUIRE_BROWSER_TESTS=1 is set (scripts/test).
add_executable(quillmote_ui_server ${CMAKE_SOURCE_DIR}/tests/ui/ui_server_main.cpp)
target_link_libraries(quillmote_ui_server PRIVATE deploy)
set_target_properties(quillmote_ui_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

find_program(QM_NODE node)
if(QM_NODE)
  add_test(NAME ui.browser COMMAND ${QM_NODE} ${CMAKE_SOURCE_DIR}/tests/ui/run.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/ui)
else()
  # Registered all the same, so the suite says what it did not run.
  add_test(NAME ui.browser
           COMMAND sh -c "echo 'browser tests skipped: node is not installed. Run: sudo apt-get install nodejs npm (or scripts/setup), then cmake -S ${CMAKE_SOURCE_DIR} -B ${CMAKE_BINARY_DIR} again'; if [ -n \"$CI\" ] || [ \"$QM_REQUIRE_BROWSER_TESTS\" = 1 ]; then echo 'browser tests are required here: failing'; exit 1; fi; exit 77")
endif()
# The tests share the checkout's data/ folder (the program's working data),
# hence the lock.
set_tests_properties(ui.browser PROPERTIES
                     ENVIRONMENT "QM_BUILD_DIR=${CMAKE_BINARY_DIR};QM_SHARED_DIR=${QM_SHARED_DIR}"
                     TIMEOUT 600 SKIP_RETURN_CODE 77 RESOURCE_LOCK quillmote_checkout_data)
