#!/usr/bin/env bash
# The module built alone against a host framework from outside, as a user
# builds it against the host's own SDK: our stand-in, installed from BUILD_DIR
# as a CMake package, then as a plain folder (include/, lib/) as hosts
# without CMake ship it. Each build runs the tests that need the host.
# Usage: host_sdk.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")
source "$source/tests/lib.sh"
sdk=$build/host-sdk plain=$build/host-sdk-plain
rm -rf "$sdk" "$plain" "$build/sdk" "$build/sdk-plain"
step "install the host SDK" cmake --install "$build" --component host-sdk --prefix "$sdk"

# configure_against TREE OPTION...: the module's tree against the SDK the options name.
configure_against() {
  local tree=$1; shift
  step "configure $tree" cmake -S "$source" -B "$build/$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCOMEH_BUILD_BENCHMARKS=OFF -DCOMEH_TEST_SDK_BUILDS=OFF "$@"
  [ ! -d "$build/$tree/host" ] || fail "$tree: host/ was built although a host framework was given"
}

configure_against sdk -DTolmCommon_DIR="$sdk/lib/cmake/TolmCommon"
tests=(lifecycle_test function_table_test service_config_test dispatch_test delivery_test)
step "build against the package" cmake --build "$build/sdk" --target "${tests[@]}"
ldd "$build/sdk/bin/libCOMEventHandler.so" | grep -q "libTolmCommon.so => $sdk/lib/libTolmCommon.so" \
  || fail "the module does not load the installed host framework: $(ldd "$build/sdk/bin/libCOMEventHandler.so")"
ctest --test-dir "$build/sdk" --output-on-failure -R "Lifecycle|FunctionTable|ServiceConfig|Dispatch|Delivery|Faults|DeliveredTexts" \
  >"$build/sdk/tests.log" 2>&1 || { cat "$build/sdk/tests.log"; fail "the tests against the package"; }

mkdir -p "$plain/lib"
cp -r "$sdk/include" "$plain/"
cp -P "$sdk"/lib/libTolmCommon.so* "$plain/lib/"
configure_against sdk-plain -DTOLMCOMMON_ROOT="$plain"
grep -qx "TOLMCOMMON_LIBRARY:FILEPATH=$plain/lib/libTolmCommon.so" "$build/sdk-plain/CMakeCache.txt" \
  || fail "the host framework not taken from $plain"
step "build against the folder" cmake --build "$build/sdk-plain" --target lifecycle_test
ctest --test-dir "$build/sdk-plain" --output-on-failure -R "Lifecycle" >"$build/sdk-plain/tests.log" 2>&1 \
  || { cat "$build/sdk-plain/tests.log"; fail "the tests against the folder"; }
echo "the module against the host SDK, as a package and as a folder: passed"
