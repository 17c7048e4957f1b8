# The browser tests of the pages (tests/ui/run.mjs): Debian's chromium driven
# by playwright-core against build/Quillmote on 127.0.0.1:8080, so they hold
# the port's lock while they run.
find_program(QM_NODE node)
if(QM_NODE)
  add_test(NAME ui.browser COMMAND ${QM_NODE} ${CMAKE_SOURCE_DIR}/tests/ui/run.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/ui)
  set_tests_properties(ui.browser PROPERTIES
                       ENVIRONMENT "QM_BUILD_DIR=${CMAKE_BINARY_DIR};QM_SHARED_DIR=${QM_SHARED_DIR}"
                       TIMEOUT 420 SKIP_RETURN_CODE 77 RESOURCE_LOCK quillmote_port_8080)
endif()
