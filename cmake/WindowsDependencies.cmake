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

# The servers link the MinGW-w64 runtime and winpthreads in (-static): their
# licences ask for their notices beside the binaries. libstdc++ and libgcc
# come under the GCC Runtime Library Exception, which asks for none.
if(MINGW)
  set(notices ${PROJECT_BINARY_DIR}/install/THIRD-PARTY-NOTICES.txt)
  find_file(MINGW_COPYRIGHT copyright PATHS /usr/share/doc/mingw-w64-common /usr/share/doc/mingw-w64-x86-64-dev
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT MINGW_COPYRIGHT)
    message(FATAL_ERROR "The MinGW-w64 runtime's copyright file was not found (Debian: mingw-w64-common)")
  endif()
  file(READ ${MINGW_COPYRIGHT} mingw_notices)
  file(WRITE ${notices}
"Third-party software in AlertLog.dll and AlertLog.exe

Both link in, statically, parts of the MinGW-w64 runtime (mingw-w64-crt) and
winpthreads; their notices follow, as the Debian package mingw-w64 gives them.
They also link in libstdc++ and libgcc of GCC, under the GPL version 3 with
the GCC Runtime Library Exception, which places no condition on this program.
COMEventHandler.dll links none of these in; it uses the host's C++ runtime DLLs.

--------------------------------------------------------------------------------

${mingw_notices}")
endif()
