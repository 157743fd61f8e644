# The Windows leg's own tests, run under Wine.

# The runner end to end: registered in the Wine prefix with regsvr32 for the
# run, unregistered after it.
add_test(NAME windows.runner
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/runner_e2e.sh ${PROJECT_BINARY_DIR}/bin ${PROJECT_SOURCE_DIR})
set_tests_properties(windows.runner PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)
