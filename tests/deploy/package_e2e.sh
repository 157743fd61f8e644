#!/usr/bin/env bash
# The archive a user deploys holds what the platform's package should and
# nothing more: for Windows the module with its import library, the server in
# both forms, svc.conf and the notes; no runner, no host stand-in, no C++
# runtime. (The Linux archive is checked, and deployed, by install_e2e.sh.)
# Usage: package_e2e.sh BUILD_DIR windows|linux
set -euo pipefail
build=$1 platform=$2
source "$(dirname "$0")/../lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step "cpack" cpack --config "$build/CPackConfig.cmake" -B "$work"
archive=$(find "$work" -maxdepth 1 \( -name '*.zip' -o -name '*.tar.gz' \) | head -n 1)
[ -n "$archive" ] || fail "cpack made no archive"
cmake -E tar tf "$archive" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort >"$work/contents.txt"
package_contents "$platform" "$build/deploy/layout.sh" | diff - "$work/contents.txt" || fail "the $platform package holds other files"
echo "$platform package: $(wc -l <"$work/contents.txt") files as listed"
