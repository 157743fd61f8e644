# The Windows leg's own tests, run under Wine.

# The runner end to end: registered in the Wine prefix with regsvr32 for the
# run, unregistered after it.
add_test(NAME windows.runner
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/runner_e2e.sh ${PROJECT_BINARY_DIR}/bin ${PROJECT_SOURCE_DIR})
set_tests_properties(windows.runner PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)

# The module against AlertLog.exe, the out-of-process form: registered in the
# Wine prefix for the run, so nothing else may run beside it.
project_test(outproc_test SERIAL SOURCES windows/outproc_test.cpp
  LIBRARIES COMEventHandler nlohmann_json::nlohmann_json)
add_dependencies(outproc_test AlertLog AlertLogServer)

# The module's declaration of IAlertLog against the IDL's.
project_test(idl_test SOURCES windows/idl_test.cpp windows/generated_alertlog.cpp)
target_include_directories(idl_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_source_files_properties(windows/generated_alertlog.cpp PROPERTIES
  INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/alertlog OBJECT_DEPENDS ${ALERTLOG_IDL_HEADER})
add_dependencies(idl_test alertlog_idl AlertLogServer)
