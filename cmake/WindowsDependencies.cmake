# What the Linux build takes from pkg-config and the system, for the MinGW build:
# ACE as windows/build-ace.sh built it, nlohmann-json's headers and GoogleTest's
# sources from Debian, and the runtime DLLs the programs need beside them.
set(ACE_WINDOWS_ROOT "" CACHE PATH "ACE source tree with ace/libACE.dll (windows/build-ace.sh)")
if(NOT EXISTS "${ACE_WINDOWS_ROOT}/ace/libACE.dll")
  message(FATAL_ERROR "No ACE for Windows in '${ACE_WINDOWS_ROOT}': run windows/build-ace.sh")
endif()
add_library(ace SHARED IMPORTED)
set_target_properties(ace PROPERTIES
  IMPORTED_LOCATION "${ACE_WINDOWS_ROOT}/ace/libACE.dll"
  IMPORTED_IMPLIB "${ACE_WINDOWS_ROOT}/ace/libACE.dll.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ACE_WINDOWS_ROOT}"
  INTERFACE_LINK_OPTIONS "-mthreads")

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
file(COPY ${ACE_WINDOWS_ROOT}/ace/libACE.dll DESTINATION ${PROJECT_BINARY_DIR}/bin)
