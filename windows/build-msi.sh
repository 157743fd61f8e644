#!/usr/bin/env bash
# The MSI from a Windows build: the runtime component installed stripped into
# a staging folder, then wixl. The product's version is the project's unless
# given (the upgrade test builds older ones).
# Usage: windows/build-msi.sh BUILD_DIR [VERSION [OUTPUT]]   -> BUILD_DIR/COMEventHandler.msi
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
build=$(realpath "$1")
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
version=${2:-$project_version}
msi=$(realpath -m "${3:-$build/COMEventHandler.msi}")
[ -n "$version" ] || { echo "build-msi.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
stage=$build/msi-stage
rm -rf "$stage"
quiet "install into the staging folder" cmake --install "$build" --prefix "$stage" --strip
quiet "the installer's own actions staged" cmake --install "$build" --prefix "$stage" --strip --component setup
# wixl takes sources relative to where it runs.
quiet "wixl" bash -c 'cd "$1" && wixl -a x64 -D SourceDir=msi-stage -D Version="$2" -o "$3" COMEventHandler.wxs' \
  _ "$build" "$version" "$msi"
# wixl drops IncludeMaximum: the upgrade of any earlier product up to this
# version inclusive (256 + 512), so that a rebuilt same version replaces one.
# (The column is part of the table's key: the table is exported and replaced.)
tables=$(mktemp -d)
quiet "the Upgrade table" bash -c 'cd "$1" && msidump -t "$2"' _ "$tables" "$msi"
sed -i 's/\t256\t\tOLDERFOUND\r\?$/\t768\t\tOLDERFOUND/' "$tables/Upgrade.idt"
grep -q $'\t768\t\tOLDERFOUND' "$tables/Upgrade.idt" || { echo "build-msi.sh: unexpected Upgrade table" >&2; exit 1; }
quiet "the upgrade's range" msibuild "$msi" -i "$tables/Upgrade.idt"
# wixl makes Execute="rollback" an immediate action: the rollbacks made
# what they are (a DLL's, in the script, run on rollback only, without
# impersonation, their failure ignored: 1 + 64 + 256 + 1024 + 2048).
quiet "the rollback actions" msibuild "$msi" \
  -q "UPDATE \`CustomAction\` SET \`Type\` = 3393 WHERE \`Action\` = 'PathAppendRollback' OR \`Action\` = 'PathRemoveRollback'"
rm -rf "$tables"
# wixl leaves the File table's versions empty: the binaries' own (their version
# resources), so that Windows Installer compares them as versioned files.
for f in COMEventHandler.dll AlertLog.dll AlertLog.exe; do
  quiet "the version of $f" msibuild "$msi" \
    -q "UPDATE \`File\` SET \`Version\` = '$project_version.0', \`Language\` = '1033' WHERE \`FileName\` = '$f'"
done
echo "$msi ($version, $(stat -c %s "$msi") bytes)"
