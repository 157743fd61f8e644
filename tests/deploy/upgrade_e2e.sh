#!/usr/bin/env bash
# An upgrade as deploy/README.md.in describes it: each release unpacked into a
# folder of its own, the layout's PREFIX a link switched to the new one. A
# host that loaded the module before the switch but activates the server only
# after it keeps to its own release (no process with two), delivers every
# alert, and a host started after the switch takes the new one.
# Usage: upgrade_e2e.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
host_pid=
trap '[ -z "$host_pid" ] || kill "$host_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
source "$source/tests/lib.sh"

step "the package made" cpack --config "$build/CPackConfig.cmake" -B "$work/package"
archive=$(ls "$work"/package/*.tar.gz)
step "the demo host installed" cmake --install "$build" --prefix "$work/host" --component demo --strip
opt=$work/opt
unpack() { mkdir -p "$opt/COMEventHandler-$1" && tar -xzf "$archive" -C "$opt/COMEventHandler-$1" --strip-components=1; }
switch() { ln -sfn "COMEventHandler-$1" "$opt/COMEventHandler.new" && mv -T "$opt/COMEventHandler.new" "$opt/COMEventHandler"; }
# The files of ours a process has mapped, as the kernel names them (links resolved).
ours() { grep -o "$opt/[^ ]*" "/proc/$1/maps" | sort -u; }
start_host() {  # NAME: a host reading its alerts from the FIFO NAME.in
  mkfifo "$work/$1.in"
  (cd "$work" && exec env LD_LIBRARY_PATH="$opt/COMEventHandler/lib" COMSTANDIN_ACP=65001 ALERTLOG_FILE="$work/$1.jsonl" \
     "$work/host/bin/tolm-host" -q -t 1 -f "$opt/COMEventHandler/share/COMEventHandler/svc.conf" "$1.in" >"$1.out" 2>"$1.err") &
  host_pid=$!
}
# 10 x the 36 example alerts and their other lines: more than one of the
# host's batches, so that it calls the server before its input ends.
alerts() { local i; for i in $(seq 1 10); do cat "$source/examples/alerts.jsonl"; done; }
mapped() { grep -q "$2" "/proc/$1/maps" 2>/dev/null; }  # PID LIBRARY
wait_mapped() { wait_until 10 "the host never loaded $2" mapped "$1" "$2"; }

unpack old
switch old
start_host before
exec 3>"$work/before.in"
wait_mapped "$host_pid" libCOMEventHandler.so
unpack new
switch new
alerts >&3
wait_mapped "$host_pid" libAlertLog.so
mapped=$(ours "$host_pid")
grep -q "/COMEventHandler-old/lib/libAlertLog.so" <<<"$mapped" && ! grep -q "/COMEventHandler-new/" <<<"$mapped" \
  || fail "a host of the old release took files of the new one: $mapped"
exec 3>&-
status=0
wait "$host_pid" || status=$?
host_pid=
[ $status -eq 0 ] && grep -qx "delivered:   360" "$work/before.out" || { cat "$work/before.out" "$work/before.err"; fail "the host across the switch: exit $status"; }

start_host after
exec 3>"$work/after.in"
alerts >&3
wait_mapped "$host_pid" libAlertLog.so
mapped=$(ours "$host_pid")
! grep -q "/COMEventHandler-old/" <<<"$mapped" || fail "a host started after the switch took the old release: $mapped"
exec 3>&-
status=0
wait "$host_pid" || status=$?
host_pid=
[ $status -eq 0 ] && grep -qx "delivered:   360" "$work/after.out" || fail "the host after the switch: exit $status"
echo "upgrade: a host across the switch kept its release and delivered 360; one after it took the new release"
