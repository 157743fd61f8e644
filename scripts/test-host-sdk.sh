#!/usr/bin/env bash
# The module built alone against a host framework from outside, as a user
# builds it against the host's own SDK: our stand-in, installed as a CMake
# package, stands in for that SDK.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

bash scripts/setup.sh test
quiet "configure" cmake --preset default
cmake --build --preset default --target TolmCommon
sdk=$PWD/build/host-sdk
rm -rf "$sdk" build/sdk
quiet "install the host SDK" cmake --install build/default --component host-sdk --prefix "$sdk"
cmake -S . -B build/sdk -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTolmCommon_DIR="$sdk/lib/cmake/TolmCommon" \
  -DCOMEH_BUILD_BENCHMARKS=OFF | grep "Host framework"
[ ! -d build/sdk/host ] || { echo "host/ was built although a host framework was given"; exit 1; }
tests=(lifecycle_test function_table_test service_config_test dispatch_test delivery_test)
cmake --build build/sdk --target "${tests[@]}"
ldd build/sdk/bin/libCOMEventHandler.so | grep -q "libTolmCommon.so => $sdk/lib/libTolmCommon.so" \
  || { echo "the module does not load the installed host framework"; ldd build/sdk/bin/libCOMEventHandler.so; exit 1; }
ctest --test-dir build/sdk --output-on-failure -R "Lifecycle|FunctionTable|ServiceConfig|Dispatch|Delivery|Faults|DeliveredTexts"

# The same SDK as a plain folder (include/, lib/), as hosts without CMake ship it.
plain=$PWD/build/host-sdk-plain
rm -rf "$plain" build/sdk-plain && mkdir -p "$plain/lib"
cp -r "$sdk/include" "$plain/"
cp -P "$sdk"/lib/libTolmCommon.so* "$plain/lib/"
cmake -S . -B build/sdk-plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMCOMMON_ROOT="$plain" \
  -DCOMEH_BUILD_BENCHMARKS=OFF | grep "Host framework"
cmake --build build/sdk-plain --target lifecycle_test
ctest --test-dir build/sdk-plain --output-on-failure -R "Lifecycle"
