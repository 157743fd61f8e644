# What the Linux build takes from the system, for the MinGW build:
# nlohmann-json's headers and GoogleTest's sources from Debian, and the
# runtime DLLs the programs need beside them. ACE comes from FindACE (ACE_ROOT).
if(NOT ACE_DLL)
  message(FATAL_ERROR "ACE for Windows has no DLL beside ${ACE_LIBRARY}: set ACE_ROOT (windows/build-ace.sh)")
endif()

# Header-only; copied so that no Linux include folder enters the cross build.
file(COPY /usr/include/nlohmann DESTINATION ${PROJECT_BINARY_DIR}/staged/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/staged/include)

# Without the lib prefix: COMEventHandler.dll, AlertLog.dll, TolmCommon.dll.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")

file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(COPY ${path} DESTINATION ${PROJECT_BINARY_DIR}/bin)
endforeach()
file(COPY ${ACE_DLL} DESTINATION ${PROJECT_BINARY_DIR}/bin)

# The installer's source, with this build's version and class identifier.
configure_file(${PROJECT_SOURCE_DIR}/windows/COMEventHandler.wxs.in ${PROJECT_BINARY_DIR}/COMEventHandler.wxs @ONLY)
