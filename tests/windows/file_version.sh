#!/usr/bin/env bash
# Each Windows binary says the project's version in its version resource.
# Usage: file_version.sh BIN_DIR VERSION
set -euo pipefail
bin=$1 version=$2
source "$(dirname "$0")/../lib.sh"
for f in COMEventHandler.dll AlertLog.dll AlertLog.exe alert-loader.exe TolmCommon.dll tolm-host.exe; do
  said=$(strings -el "$bin/$f" | grep -A1 -x FileVersion | tail -n 1)
  [ "$said" = "$version" ] || fail "$f has FileVersion '$said', not $version"
done
echo "file versions: $version in each"
