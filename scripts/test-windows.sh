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

phase "libpq for Windows"
bash windows/build-pq.sh build/windows-pq
pq=$(ls -d "$PWD"/build/windows-pq/pq-*/ | grep -v '\.tmp/$' | sort -V | tail -n 1)
pq=${pq%/}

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
quiet "configure" cmake --preset windows -DACE_ROOT="${ace_root%/}" -DCMAKE_PREFIX_PATH="$deps;$pq" -DCMAKE_FIND_ROOT_PATH="$deps;$pq"
cmake --build --preset windows

phase "tests"
# With them the package's contents, the binaries' versions, and the module
# built as a user builds it, against ACE and the host framework as packages.
# A test that fails is run once more: Wine's COM now and then hangs a client
# of the out-of-process server (seen in about one full run in four, never on
# a rerun); a real fault fails both times.
ctest --preset windows --repeat until-pass:2

# The MSI, installed and uninstalled in a prefix of its own.
phase "MSI"
bash windows/build-msi.sh build/windows
bash tests/windows/msi_e2e.sh build/windows .

phase "done"
