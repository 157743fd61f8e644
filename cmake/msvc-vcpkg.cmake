# The msvc preset's toolchain: Visual Studio's compiler from a Developer
# Command Prompt, the dependencies from vcpkg (vcpkg.json). Says what is
# missing instead of failing somewhere inside.
if(NOT CMAKE_HOST_WIN32)
  message(FATAL_ERROR "The msvc preset builds with Visual Studio on Windows. Here use the preset default "
                      "(Linux) or scripts/test-windows.sh (MinGW-w64, tested under Wine).")
endif()
if(NOT DEFINED ENV{VCINSTALLDIR})
  message(FATAL_ERROR "The msvc preset needs Visual Studio's compiler: run it from a "
                      "\"x64 Native Tools Command Prompt for VS 2022\" (or after vcvars64.bat).")
endif()
if(NOT DEFINED ENV{VCPKG_ROOT} OR NOT EXISTS "$ENV{VCPKG_ROOT}/scripts/buildsystems/vcpkg.cmake")
  message(FATAL_ERROR "The msvc preset takes ACE, GoogleTest and nlohmann-json from vcpkg: set VCPKG_ROOT "
                      "to a vcpkg checkout (one with scripts/buildsystems/vcpkg.cmake; VCPKG_ROOT is now "
                      "\"$ENV{VCPKG_ROOT}\").")
endif()
set(CMAKE_C_COMPILER cl)
set(CMAKE_CXX_COMPILER cl)
include("$ENV{VCPKG_ROOT}/scripts/buildsystems/vcpkg.cmake")
