# What a Windows build needs beyond its packages (ACE from FindACE; GoogleTest
# and nlohmann-json through find_package, for MinGW from windows/build-deps.sh):
# the runtime DLLs the programs need beside them.
if(NOT ACE_DLL)
  message(FATAL_ERROR "ACE for Windows has no DLL beside ${ACE_LIBRARY}: set ACE_ROOT (windows/build-ace.sh)")
endif()

# Without the lib prefix: COMEventHandler.dll, AlertLog.dll, TolmCommon.dll.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")

file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
if(MINGW)
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(COPY ${path} DESTINATION ${PROJECT_BINARY_DIR}/bin)
  endforeach()
endif()
file(COPY ${ACE_DLL} DESTINATION ${PROJECT_BINARY_DIR}/bin)

# The installer's source, with this build's version and class identifier.
configure_file(${PROJECT_SOURCE_DIR}/windows/COMEventHandler.wxs.in ${PROJECT_BINARY_DIR}/COMEventHandler.wxs @ONLY)
