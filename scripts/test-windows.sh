#!/usr/bin/env bash
# The Windows leg: the same sources built as Windows DLLs with MinGW-w64 and
# tested under Wine, against Wine's own COM runtime, registry and code pages.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
start=$SECONDS
phase() { echo "== $1 ($((SECONDS - start)) s)"; }

phase "packages"
bash scripts/setup.sh windows

phase "ACE for Windows"
bash windows/build-ace.sh build/windows-ace
ace_root=$(ls -d "$PWD"/build/windows-ace/ace-*/ | grep -v '\.tmp/$' | head -n 1)

phase "GoogleTest and nlohmann-json for MinGW"
bash windows/build-deps.sh build/windows-deps
deps=$PWD/build/windows-deps

export WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all LC_ALL=C.UTF-8
phase "Wine prefix"
source tests/windows/prefix.sh
[ -f "$WINEPREFIX/system.reg" ] || prefix_make
# One server for the whole run: each test process starts in a fraction of a second.
wineserver -f -p >/dev/null 2>&1 &
trap 'wineserver -k 2>/dev/null || true' EXIT
quiet "Wine's first process" wine cmd /c exit
# A crash ends the process with its code: Wine's default, winedbg --auto, can
# hang on the crashed process and hold ctest's output open until its timeout.
quiet "no debugger on a crash" wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f

phase "build"
quiet "configure" cmake --preset windows -DACE_ROOT="${ace_root%/}"
cmake --build --preset windows

phase "tests"
# A test that fails is run once more: Wine's COM now and then hangs a client
# of the out-of-process server (seen in about one full run in four, never on
# a rerun); a real fault fails both times.
ctest --preset windows --repeat until-pass:2

# The ZIP a user deploys: the module (with its import library), the server (both forms),
# svc.conf and the notes; no runner, no host stand-in, no C++ runtime.
phase "package"
rm -rf build/windows/package
quiet "cpack" cpack --config build/windows/CPackConfig.cmake -B build/windows/package
cmake -E tar tf build/windows/package/*.zip | grep -v '/$' | sed 's|^[^/]*/||' | sort >build/windows/package/contents.txt
printf '%s\n' bin/AlertLog.dll bin/AlertLog.exe bin/COMEventHandler.dll lib/COMEventHandler.dll.a \
  share/COMEventHandler/CHANGELOG.md share/COMEventHandler/LICENSE share/COMEventHandler/README.md \
  share/COMEventHandler/THIRD-PARTY-NOTICES.txt \
  share/COMEventHandler/rsyslog/agent.conf share/COMEventHandler/rsyslog/alertlog.logrotate \
  share/COMEventHandler/rsyslog/collector.conf share/COMEventHandler/rsyslog/make-certs.sh \
  share/COMEventHandler/rsyslog/rsyslog-alertlog.service share/COMEventHandler/rsyslog/rsyslog-collector.service \
  share/COMEventHandler/svc.conf \
  | diff - build/windows/package/contents.txt || { echo "the Windows package holds other files"; exit 1; }
# Each binary says its version, the project's.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
for f in COMEventHandler.dll AlertLog.dll AlertLog.exe TolmCommon.dll tolm-host.exe; do
  said=$(strings -el "build/windows/bin/$f" | grep -A1 -x FileVersion | tail -n 1)
  [ "$said" = "$version" ] || { echo "$f has FileVersion '$said', not $version"; exit 1; }
done

# The MSI, installed and uninstalled in a prefix of its own.
phase "MSI"
bash windows/build-msi.sh build/windows
bash tests/windows/msi_e2e.sh build/windows .

# ACE as a package manager lays it out (include/ace, lib, bin), found as an
# installed prefix rather than through ACE_ROOT, and the host framework as an
# installed package (our stand-in's): the module builds alone against both and
# ACE loads it.
phase "ACE in a package layout, the host framework as a package"
sdk=$PWD/build/windows-host-sdk
rm -rf "$sdk"
quiet "install the host SDK" cmake --install build/windows --component host-sdk --prefix "$sdk"
pkg=$PWD/build/windows-ace-package
rm -rf "$pkg" && mkdir -p "$pkg/include" "$pkg/lib" "$pkg/bin"
(cd "$ace_root" && find ace \( -name '*.h' -o -name '*.inl' -o -name '*.cpp' \) -exec cp --parents {} "$pkg/include/" \;)
cp "$ace_root/ace/libACE.dll.a" "$pkg/lib/ACE.lib"
cp "$ace_root/ace/libACE.dll" "$pkg/bin/"
quiet "configure against the packages" cmake -S . -B build/windows-package -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64-posix.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_FIND_ROOT_PATH="$pkg;$deps" -DCMAKE_PREFIX_PATH="$pkg;$deps" \
  -DTolmCommon_DIR="$sdk/lib/cmake/TolmCommon" -DCOMEH_BUILD_BENCHMARKS=OFF
grep -q "^ACE_LIBRARY:FILEPATH=$pkg/lib/ACE.lib" build/windows-package/CMakeCache.txt \
  || { echo "ACE not taken from $pkg"; exit 1; }
[ ! -d build/windows-package/host ] || { echo "host/ was built although a host framework was given"; exit 1; }
cmake --build build/windows-package --target lifecycle_test service_config_test
# As in the main phase, a test that Wine hung runs once more.
(cd build/windows-package && ctest -R "Lifecycle|ServiceConfig" --output-on-failure --timeout 120 --repeat until-pass:2)
phase "done"
