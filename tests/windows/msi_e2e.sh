#!/usr/bin/env bash
# The MSI as a user deploys it, in a fresh Wine prefix: a silent install, a
# host beside the module (our tolm-host.exe and TolmCommon.dll stand in for
# the user's), the example alerts delivered into the alert log, a silent
# uninstall that leaves neither files nor the class key.
# Usage: msi_e2e.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")
msi=$build/COMEventHandler.msi
export WINEPREFIX=$build/msi-prefix WINEDEBUG=-all
work=$(mktemp -d)
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAILED: $*"; cat "$work"/err 2>/dev/null | tail -n 5 || true; exit 1; }
key='HKCR\CLSID\{64417EAE-2E0E-45E8-A8C1-03284E3D3587}\InprocServer32'

rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w

wine msiexec /i "$(winepath -w "$msi")" /qn >/dev/null 2>&1 || fail "msiexec /i"
wineserver -w
dir="$WINEPREFIX/drive_c/Program Files/COMEventHandler"
for f in COMEventHandler.dll AlertLog.dll AlertLog.exe svc.conf README.md; do
  [ -f "$dir/$f" ] || fail "$f not installed"
done
wine reg query "$key" 2>/dev/null | tr -d '\r' >"$work/key.txt"
grep -q 'ThreadingModel.*Both' "$work/key.txt" || fail "class not registered: $(cat "$work/key.txt")"
grep -qi 'Program Files\\COMEventHandler\\AlertLog.dll' "$work/key.txt" || fail "server path: $(cat "$work/key.txt")"

# The user's host, put beside the module.
host_files=(tolm-host.exe TolmCommon.dll libACE.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
for f in "${host_files[@]}"; do cp "$build/bin/$f" "$dir/"; done
status=0
(cd "$work" && ALERTLOG_FILE=alerts.jsonl wine "$dir/tolm-host.exe" -q -f "$(winepath -w "$dir/svc.conf")" \
   "$(winepath -w "$source/examples/alerts.jsonl")" >out 2>err) || status=$?
tr -d '\r' <"$work/out" >"$work/out.txt"
[ "$status" -eq 0 ] || fail "host beside the installed module: exit status $status"
grep -qx "delivered:   36" "$work/out.txt" || fail "not every alert delivered: $(cat "$work/out.txt")"
[ "$(wc -l <"$work/alerts.jsonl")" -eq 36 ] || fail "the alert log holds $(wc -l <"$work/alerts.jsonl") lines"

# The out-of-process form from the installed folder (a path with a space):
# registered in place of the DLL, then removed again.
wine "$dir/AlertLog.exe" /RegServer /LogFile "$(winepath -w "$work")\\exe-alerts.jsonl" || fail "AlertLog.exe /RegServer"
(cd "$work" && wine "$dir/tolm-host.exe" -q -f "$(winepath -w "$dir/svc.conf")" \
   "$(winepath -w "$source/examples/alerts.jsonl")" >out 2>err) || fail "host against the installed AlertLog.exe"
[ "$(wc -l <"$work/exe-alerts.jsonl")" -eq 36 ] || fail "AlertLog.exe's log holds $(wc -l <"$work/exe-alerts.jsonl") lines"
wine "$dir/AlertLog.exe" /UnregServer || fail "AlertLog.exe /UnregServer"

for f in "${host_files[@]}"; do rm -f "$dir/$f"; done
# The server lingers a few seconds after its last alert.
for _ in $(seq 1 100); do pgrep -f 'AlertLog.exe' >/dev/null || break; sleep 0.2; done
wine msiexec /x "$(winepath -w "$msi")" /qn >/dev/null 2>&1 || fail "msiexec /x"
wineserver -w
[ ! -e "$dir" ] || fail "files left after uninstalling: $(ls "$dir")"
if wine reg query "${key%\\InprocServer32}" >/dev/null 2>&1; then fail "the class key is left after uninstalling"; fi
echo "MSI install, host run, uninstall: passed"
