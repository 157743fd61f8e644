#!/usr/bin/env bash
# The MSI from a Windows build: the runtime component installed stripped into
# a staging folder, then wixl. Usage: windows/build-msi.sh BUILD_DIR -> BUILD_DIR/COMEventHandler.msi
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
build=$(realpath "$1")
stage=$build/msi-stage
rm -rf "$stage"
quiet "install into the staging folder" cmake --install "$build" --prefix "$stage" --strip
# wixl takes sources relative to where it runs.
(cd "$build" && wixl -a x64 -D SourceDir=msi-stage -o COMEventHandler.msi COMEventHandler.wxs)
echo "$build/COMEventHandler.msi ($(stat -c %s "$build/COMEventHandler.msi") bytes)"
