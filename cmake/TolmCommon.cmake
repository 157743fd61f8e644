# The host framework the module builds against: the host's own SDK when one is
# given, as a CMake package (TolmCommon_DIR, or TOLMCOMMON_ROOT holding
# lib/cmake/TolmCommon) or as a plain folder (TOLMCOMMON_ROOT with include/
# and lib/); else our stand-in in host/. Gives TolmCommon::TolmCommon.
set(TOLMCOMMON_ROOT "" CACHE PATH "The host framework's SDK: a folder with include/ and lib/")
if(TolmCommon_DIR OR EXISTS "${TOLMCOMMON_ROOT}/${CMAKE_INSTALL_LIBDIR}/cmake/TolmCommon"
   OR EXISTS "${TOLMCOMMON_ROOT}/lib/cmake/TolmCommon")
  find_package(TolmCommon CONFIG REQUIRED HINTS "${TOLMCOMMON_ROOT}" NO_CMAKE_FIND_ROOT_PATH)
  message(STATUS "Host framework: the package in ${TolmCommon_DIR}")
elseif(TOLMCOMMON_ROOT)
  set(_where HINTS "${TOLMCOMMON_ROOT}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(TOLMCOMMON_INCLUDE_DIR EventHandler.h ${_where} PATH_SUFFIXES include/TolmCommon include)
  find_library(TOLMCOMMON_LIBRARY NAMES TolmCommon ${_where} PATH_SUFFIXES lib)
  if(NOT TOLMCOMMON_INCLUDE_DIR OR NOT TOLMCOMMON_LIBRARY)
    message(FATAL_ERROR "No host framework in ${TOLMCOMMON_ROOT}: it needs include/EventHandler.h and lib/TolmCommon")
  endif()
  add_library(TolmCommon::TolmCommon SHARED IMPORTED)
  if(WIN32)
    find_file(TOLMCOMMON_DLL NAMES TolmCommon.dll ${_where} PATH_SUFFIXES bin lib)
    set_target_properties(TolmCommon::TolmCommon PROPERTIES IMPORTED_IMPLIB "${TOLMCOMMON_LIBRARY}"
                                                            IMPORTED_LOCATION "${TOLMCOMMON_DLL}")
  else()
    set_target_properties(TolmCommon::TolmCommon PROPERTIES IMPORTED_LOCATION "${TOLMCOMMON_LIBRARY}")
  endif()
  set_target_properties(TolmCommon::TolmCommon PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${TOLMCOMMON_INCLUDE_DIR}")
  target_link_libraries(TolmCommon::TolmCommon INTERFACE ACE::ACE Threads::Threads)
  message(STATUS "Host framework: ${TOLMCOMMON_LIBRARY}")
else()
  add_subdirectory(host)
  set(TOLMCOMMON_STAND_IN ON)
endif()

if(WIN32 AND NOT TOLMCOMMON_STAND_IN)
  # The programs and tests of this build load the host's DLL from beside them.
  add_custom_target(host_framework_dll ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/bin
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:TolmCommon::TolmCommon> ${PROJECT_BINARY_DIR}/bin)
endif()
