#!/usr/bin/env bash
# ACE for Windows (MinGW-w64, posix threads), built from Debian's own ACE
# source package. Cached by version under the given folder: runs once a machine.
# Usage: windows/build-ace.sh CACHE_DIR   -> CACHE_DIR/ace-<version>/ace/libACE.dll
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cache=$(realpath -m "$1")
version=$(dpkg-query -W -f='${source:Version}' libace-dev | sed 's/-[^-]*$//')
tree=$cache/ace-$version
if [ -f "$tree/ace/libACE.dll" ] && [ -f "$tree/ace/libACE.dll.a" ]; then
  echo "ACE $version for Windows: cached in $tree"
  exit 0
fi
mkdir -p "$cache"

tarball=$(source_tarball libace-dev ace "$cache" "$version")

rm -rf "$tree.tmp" && mkdir -p "$tree.tmp"
tar -xf "$tarball" -C "$tree.tmp" --strip-components=1
export ACE_ROOT=$tree.tmp MPC_ROOT=$tree.tmp/MPC
cat >"$ACE_ROOT/ace/config.h" <<'CONFIG'
#ifndef ACE_NO_INLINE
#define ACE_NO_INLINE 1
#endif
#include "ace/config-win32.h"
CONFIG
cat >"$ACE_ROOT/include/makeinclude/platform_macros.GNU" <<'MACROS'
CROSS_COMPILE = x86_64-w64-mingw32-
debug = 0
optimize = 1
include $(ACE_ROOT)/include/makeinclude/platform_mingw32.GNU
# CROSS_COMPILE alone picks the win32 threading variant, which has no std::thread.
CC = x86_64-w64-mingw32-gcc-posix
CXX = x86_64-w64-mingw32-g++-posix
MACROS
echo "Building ACE $version for Windows in $tree ($(nproc) jobs)"
start=$SECONDS
quiet "MPC" bash -c 'cd "$ACE_ROOT/ace" && perl "$ACE_ROOT/bin/mpc.pl" -type gnuace ace.mpc'
quiet "ACE's build" make -s -C "$ACE_ROOT/ace" -f GNUmakefile.ACE -j"$(nproc)"
rm -rf "$tree" && mv "$tree.tmp" "$tree"
echo "ACE built in $((SECONDS - start)) s"
