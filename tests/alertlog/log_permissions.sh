#!/usr/bin/env bash
# Hosts of different users sharing one alert log through its group: the
# first host makes the log writable by the folder's group whatever its umask,
# a second user of that group appends to it, a user outside it is told who
# owns the log, its mode and who it runs as, and the shipped logrotate file
# rotates it in that folder. Needs root (to be the users).
# The server's first text in a process names its release and the process.
# Usage: log_permissions.sh TOLM_HOST SVC_CONF REGISTRY INPUT LOGROTATE_FILE VERSION LAYOUT_SH
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
host=$1 svc_conf=$2 registry=$3 input=$4 logrotate_file=$5 version=$6
read_layout "$7"
[ "$(id -u)" -eq 0 ] || { echo "log permissions: not tried (needs root to run hosts as other users)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/log"
chgrp 5000 "$work/log"
chmod 2775 "$work/log"  # the site's set-up: the hosts' group's folder
log=$work/log/alertlog.jsonl

# run_as UID GID: a host as that user, umask 022 as a service's; its summary and stderr in $work/UID.*
run_as() {
  (umask 022; setpriv --reuid="$1" --regid="$2" --clear-groups env ALERTLOG_FILE="$log" COMSTANDIN_REGISTRY="$registry" \
     COMSTANDIN_ACP=65001 "$host" -q -f "$svc_conf" "$input" >"$work/$1.out" 2>"$work/$1.err")
}

run_as 1234 5000 || fail "the first host: exit $?: $(cat "$work/1234.err")"
alerts=$(awk '/^delivered:/ { print $2 }' "$work/1234.out")
[ "$alerts" -gt 0 ] || fail "the first host delivered no alert"
[ "$(stat -c '%a %g' "$log")" = "664 5000" ] || fail "the log was made $(stat -c '%a, group %g' "$log"), not 664 and the folder's group"
run_as 1235 5000 || fail "a second user of the group: exit $?: $(head -n 3 "$work/1235.err")"
[ "$(alert_lines "$log")" -eq $(( 2 * alerts )) ] || fail "the log holds $(alert_lines "$log") alerts, not $(( 2 * alerts ))"

status=0
run_as 1236 6000 || status=$?
[ $status -eq 4 ] || fail "a user outside the group: exit $status, not 4"
grep -q "^alertlog: cannot write $log: Permission denied ($log: owner uid 1234, group gid 5000, mode 0664; this process: uid 1236, group gid 6000)" \
  "$work/1236.err" || fail "the refusal does not say who owns the log: $(head -n 1 "$work/1236.err")"
grep '^alertlog: ' "$work/1236.err" | head -n 1 | grep -qx "alertlog: COMEventHandler $version, process [0-9]*" \
  || fail "the server's first text does not name the release: $(grep -m 1 '^alertlog: ' "$work/1236.err")"
[ "$(grep -c '^alertlog: COMEventHandler' "$work/1236.err")" -eq 1 ] || fail "the release is named more than once in a process"

# Rotated as shipped, in the group's folder; the next host makes the new log alike.
sed "s|$layout_ALERTLOG_FILE|$log|" "$logrotate_file" >"$work/logrotate.conf"
# Never the machine's own log.
! grep -qF -- "$layout_ALERTLOG_DIR" "$work/logrotate.conf" || fail "the logrotate file was not adapted: it names $layout_ALERTLOG_DIR"
logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" 2>"$work/logrotate.err" \
  || fail "logrotate: $(cat "$work/logrotate.err")"
[ -f "$log.1" ] && [ ! -e "$log" ] || fail "logrotate did not rename the log"
run_as 1235 5000 || fail "a host after the rotation: exit $?"
[ "$(stat -c '%a %g' "$log")" = "664 5000" ] || fail "the log made after the rotation is $(stat -c '%a, group %g' "$log")"
echo "log permissions: two users of the group share the log ($(( 2 * alerts )) alerts), one outside it is told why not, the shipped logrotate file rotates it"
