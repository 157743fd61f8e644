#!/usr/bin/env bash
# The module built alone for Windows as a user builds it: ACE laid out as a
# package manager lays it out (include/ace, lib, bin) and found as an
# installed prefix rather than through ACE_ROOT, and the host framework as an
# installed package (our stand-in's); ACE then loads the module under Wine.
# Usage: host_sdk.sh BUILD_DIR SOURCE_DIR ACE_ROOT DEPS_PREFIX
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2") ace_root=$(realpath "$3") deps=$(realpath "$4")
source "$source/tests/lib.sh"
sdk=$build/host-sdk pkg=$build/ace-package tree=$build/sdk
rm -rf "$sdk" "$pkg" "$tree"
step "install the host SDK" cmake --install "$build" --component host-sdk --prefix "$sdk"
mkdir -p "$pkg/include" "$pkg/lib" "$pkg/bin"
(cd "$ace_root" && find ace \( -name '*.h' -o -name '*.inl' -o -name '*.cpp' \) -exec cp --parents {} "$pkg/include/" \;)
cp "$ace_root/ace/libACE.dll.a" "$pkg/lib/ACE.lib"
cp "$ace_root/ace/libACE.dll" "$pkg/bin/"
step "configure against the packages" cmake -S "$source" -B "$tree" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64-posix.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_FIND_ROOT_PATH="$pkg;$deps" -DCMAKE_PREFIX_PATH="$pkg;$deps" \
  -DTolmCommon_DIR="$sdk/lib/cmake/TolmCommon" -DCOMEH_BUILD_BENCHMARKS=OFF -DCOMEH_TEST_SDK_BUILDS=OFF -DCOMEH_BUILD_STORE=OFF
grep -q "^ACE_LIBRARY:FILEPATH=$pkg/lib/ACE.lib" "$tree/CMakeCache.txt" || fail "ACE not taken from $pkg"
[ ! -d "$tree/host" ] || fail "host/ was built although a host framework was given"
step "build against the packages" cmake --build "$tree" --target lifecycle_test service_config_test
ctest --test-dir "$tree" -R "Lifecycle|ServiceConfig" --output-on-failure --timeout 120 >"$tree/tests.log" 2>&1 \
  || { cat "$tree/tests.log"; fail "the tests against the packages"; }
echo "the module for Windows against ACE and the host SDK as packages: passed"
