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

tarball=$(ls "$cache"/ace_"$version".orig.tar.* 2>/dev/null | head -n 1 || true)
if [ -z "$tarball" ]; then
  # Source packages come from a deb-src entry for the suites the machine already uses.
  # Either form of apt's sources: deb822 files (.sources) or one-line entries.
  if ! apt-get source --print-uris libace-dev >/dev/null 2>&1; then
    shopt -s nullglob
    deb822=() one_line=()
    for f in /etc/apt/sources.list.d/*.sources; do
      if [[ $f != */debian-src.sources ]]; then deb822+=("$f"); fi
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      if [[ -f $f && $f != */debian-src.list ]]; then one_line+=("$f"); fi
    done
    shopt -u nullglob
    if [ ${#deb822[@]} -gt 0 ]; then
      sed -e 's/^Types: deb$/Types: deb-src/' "${deb822[@]}" \
        | "${as_root[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    fi
    if [ ${#one_line[@]} -gt 0 ]; then
      sed -n 's/^deb \(.*\)$/deb-src \1/p' "${one_line[@]}" \
        | "${as_root[@]}" tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
    [ -s /etc/apt/sources.list.d/debian-src.sources ] || [ -s /etc/apt/sources.list.d/debian-src.list ] \
      || { echo "build-ace.sh: no Debian package sources found in /etc/apt" >&2; exit 1; }
    quiet "apt-get update (source packages)" "${as_root[@]}" apt-get update -q
  fi
  quiet "apt-get source libace-dev" bash -c 'cd "$1" && apt-get source --download-only libace-dev' _ "$cache"
  tarball=$(ls "$cache"/ace_"$version".orig.tar.*)
fi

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
