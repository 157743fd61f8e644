# The Windows leg's own tests, run under Wine.

# The runner end to end: registered in the Wine prefix with regsvr32 for the
# run, unregistered after it.
add_test(NAME windows.runner
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/runner_e2e.sh ${PROJECT_BINARY_DIR}/bin ${PROJECT_SOURCE_DIR})
label_tests(e2e windows.runner)
set_tests_properties(windows.runner PROPERTIES TIMEOUT 420 RUN_SERIAL TRUE)

# The module against AlertLog.exe, the out-of-process form: registered in the
# Wine prefix for the run, so nothing else may run beside it. One process for
# all its cases: each suite waits for the server's end, a few seconds each.
add_executable(outproc_test windows/outproc_test.cpp)
target_link_libraries(outproc_test PRIVATE COMEventHandler nlohmann_json::nlohmann_json test_support)
add_dependencies(outproc_test AlertLog AlertLogExe)
add_test(NAME windows.outproc COMMAND outproc_test)
label_tests(e2e windows.outproc)
set_tests_properties(windows.outproc PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)

# The module's declaration of IAlertLog against the IDL's.
project_test(idl_test SOURCES windows/idl_test.cpp windows/generated_alertlog.cpp)
target_include_directories(idl_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_source_files_properties(windows/generated_alertlog.cpp PROPERTIES
  INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/alertlog OBJECT_DEPENDS ${ALERTLOG_IDL_HEADER})
add_dependencies(idl_test alertlog_idl AlertLogExe)

# The appends' lock across processes; one case runs this program again as the
# holder that dies.
project_test(append_lock_test SOURCES windows/append_lock_test.cpp LIBRARIES alertlog_file)

# What a user gets: the package's files, and the version each binary says.
add_test(NAME windows.package COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/deploy/package_e2e.sh ${PROJECT_BINARY_DIR} windows)
label_tests(e2e windows.package)
add_test(NAME windows.file_version
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/file_version.sh ${PROJECT_BINARY_DIR}/bin ${PROJECT_VERSION})
label_tests(e2e windows.file_version)

# The module as a user builds it for Windows, against ACE and the host
# framework as installed packages.
if(COMEH_TEST_SDK_BUILDS)
  add_test(NAME windows.host_sdk COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/host_sdk.sh
    ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${ACE_ROOT} ${CMAKE_PREFIX_PATH})
  label_tests(e2e windows.host_sdk)
  set_tests_properties(windows.host_sdk PROPERTIES TIMEOUT 900)
endif()

# alert-loader.exe on two hosts, straight into a PostgreSQL on Linux over TLS.
if(COMEH_BUILD_STORE)
  add_test(NAME windows.loader COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/loader_e2e.sh ${PROJECT_BINARY_DIR}/bin
           ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/deploy/store/schema.sql)
  label_tests(e2e windows.loader)
  set_tests_properties(windows.loader PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
  # And following its store's primary as the store fails over.
  add_test(NAME windows.failover COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/store/failover_e2e.sh ${PROJECT_BINARY_DIR}/bin
           ${CMAKE_CURRENT_SOURCE_DIR}/store/pg_cluster.sh ${PROJECT_BINARY_DIR}/deploy/store/schema.sql
           ${PROJECT_SOURCE_DIR}/deploy/rsyslog/make-certs.sh windows)
  label_tests(e2e windows.failover)
  set_tests_properties(windows.failover PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
endif()
