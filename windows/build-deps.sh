#!/usr/bin/env bash
# The MinGW build's other dependencies as an installed prefix, found with
# find_package like on Linux: nlohmann-json (header-only, from Debian's
# package) and GoogleTest (Debian's sources, built with the cross compiler).
# Usage: windows/build-deps.sh PREFIX
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
prefix=$(realpath -m "$1")
if [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] && [ -f "$prefix/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" ]; then
  echo "MinGW dependencies: cached in $prefix"
  exit 0
fi
rm -rf "$prefix" && mkdir -p "$prefix/include" "$prefix/share/cmake"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"   # its paths are relative to itself
quiet "GoogleTest's configure" cmake -S /usr/src/googletest -B "$prefix.build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64-posix.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF
quiet "GoogleTest's build" cmake --build "$prefix.build"
quiet "GoogleTest's install" cmake --install "$prefix.build"
rm -rf "$prefix.build"
echo "MinGW dependencies in $prefix"
