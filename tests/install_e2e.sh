#!/usr/bin/env bash
# The package as a user deploys it on Linux: `cmake --install` lays out only
# the module, the server, svc.conf and the deployment notes; with our runner
# and stand-ins added (component demo), the installed host delivers the
# example alerts. CPack's archive holds the same as the install.
# Usage: install_e2e.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$work/runtime" --strip >/dev/null
(cd "$work/runtime" && find . -type f | sort) >"$work/runtime.txt"
expected="./lib/libAlertLog.so ./lib/libCOMEventHandler.so ./share/COMEventHandler/README.md
./share/COMEventHandler/rsyslog/agent.conf ./share/COMEventHandler/rsyslog/collector.conf ./share/COMEventHandler/svc.conf"
[ "$(tr '\n' ' ' <"$work/runtime.txt")" = "$(echo $expected) " ] || { cat "$work/runtime.txt"; fail "the runtime install holds other files"; }
for f in "$work"/runtime/lib/*.so; do
  readelf -S "$f" | grep -q '\.symtab' && fail "$f is not stripped"
done

# The installed module and server, loaded by the installed host as the README says.
cmake --install "$build" --prefix "$work/host" --strip >/dev/null
cmake --install "$build" --prefix "$work/host" --component demo --strip >/dev/null
cmake --install "$build" --prefix "$work/host" --component host-sdk --strip >/dev/null
printf '{64417EAE-2E0E-45E8-A8C1-03284E3D3587} %s\n' "$work/host/lib/libAlertLog.so" >"$work/comstandin.reg"
status=0
(cd "$work" && env -u LD_LIBRARY_PATH COMSTANDIN_REGISTRY="$work/comstandin.reg" COMSTANDIN_ACP=65001 ALERTLOG_FILE=alerts.jsonl \
   "$work/host/bin/tolm-host" -q -f "$work/host/share/COMEventHandler/svc.conf" "$source/examples/alerts.jsonl" >out 2>err) || status=$?
[ $status -eq 0 ] || { cat "$work/err"; fail "installed host: exit status $status"; }
grep -qx "delivered:   36" "$work/out" || { cat "$work/out"; fail "installed host did not deliver the 36 example alerts"; }
[ "$(wc -l <"$work/alerts.jsonl")" -eq 36 ] || fail "the alert log does not hold 36 lines"

# CPack's archive: the runtime component, stripped.
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
archive=$(ls "$work"/package/*.tar.gz)
tar -tzf "$archive" | grep -v '/$' | sed 's|^[^/]*/|./|' | sort >"$work/archive.txt"
diff "$work/runtime.txt" "$work/archive.txt" || fail "the archive differs from the install"
echo "install and package: passed ($(basename "$archive"), $(stat -c %s "$archive") bytes)"
