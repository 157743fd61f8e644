#!/usr/bin/env bash
# The store as a pg_auto_failover formation (a monitor, two data nodes, each
# a machine of its own on the site's network: formation.sh) under 20 hosts
# writing steadily, half through the collector's loader, half straight in
# with a loader each, every loader given both nodes (target_session_attrs=
# read-write), while in turn: the primary's postgres is killed; the
# primary's machine freezes and its network is cut, and comes back; the
# standby's machine is killed, and comes back; the monitor is killed, and
# comes back; an operator switches over. After each the formation settles
# again with the old primary as standby, and at the end every line of every
# host is stored once: nothing lost, nothing twice, no conflict, no gap.
# Each fault's time to the first commit after it is measured and printed
# (not asserted: the machine's load sets it).
# Usage: ha_e2e.sh BIN_DIR SCHEMA        (as root)
set -euo pipefail
bin=$(realpath "$1") schema=$(realpath "$2")
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/formation.sh"
# At the end every process of the formation goes (we are the first of
# our process tree), then its folders.
finish() {
  local status=$?
  [ $status -eq 0 ] || { fail_details; [ -z "${HA_KEEP:-}" ] || { echo "kept: $work"; sleep 3600; }; }
  exec 2>/dev/null  # (the shell's word on each job it ends)
  kill -KILL -1 || true
  sleep 1
  rm -rf "$work" || true
  exit $status
}
trap finish EXIT
fail_details() {
  local m
  for m in monitor db1 db2; do echo "--- $m"; tail -n 15 "$work/$m.log" 2>/dev/null || true; done
  tail -n 5 "$work"/loaders/*.err 2>/dev/null || true
}
# The formation, the store on it, and the hosts' and readers' roles.
make_formation "$schema" 10.1.0.20
pg() { as_postgres db1 psql -X -q -At -v ON_ERROR_STOP=1 -h /run/postgresql -d alerts "$@"; }
roles="CREATE ROLE loader LOGIN IN ROLE alert_loader; CREATE ROLE watcher LOGIN IN ROLE alert_reader;"
for i in $(seq -w 1 10); do roles+="CREATE ROLE \"h$i.hosts.test\" LOGIN IN ROLE alert_host;"; done
step "the roles" pg -c "$roles"

# The loaders' machine: the collector's folder of 10 senders, and 10 hosts'
# logs, each with its loader; all of them name both nodes.
machine collector 10.1.0.20
mkdir -p "$work/loaders" "$work/folder"
both="host=10.1.0.11,10.1.0.12 port=5432,5432 dbname=alerts sslmode=require target_session_attrs=read-write"
on collector "$bin/alert-loader" --retry 1 --poll 100 --db "$both user=loader" "$work/folder" 2>"$work/loaders/collector.err" &
for i in $(seq -w 1 10); do
  mkdir -p "$work/h$i"
  on collector "$bin/alert-loader" --retry 1 --poll 100 --db "$both user=h$i.hosts.test" --log "$work/h$i/alertlog.jsonl" \
    2>"$work/loaders/h$i.err" &
done
# read SQL: one value, as a reader, from whichever node answers.
read_any() { on collector psql -X -At "${both/read-write/any} user=watcher connect_timeout=3" -c "$1"; }
read_primary() { on collector psql -X -At "$both user=watcher connect_timeout=3" -c "$1"; }

# 20 writers, 20 lines a second each, until told to stop.
rate=20
write() {
  local n=0 now i
  while [ ! -e "$work/stop" ]; do
    n=$((n + 1))
    now=$(date -u +%FT%T.%3NZ)
    for i in $(seq 1 20); do
      printf '{"time":"%s","shortValue":1,"longValue":%d,"firstText":"f","secondText":"P%d","thirdText":"A1","listText":"l","writer":"%016x","seq":%d}\n' \
        "$now" "$n" "$i" "$i" "$n" >>"$([ "$i" -le 10 ] && printf '%s/folder/10.1.1.%d.jsonl' "$work" "$i" || printf '%s/h%02d/alertlog.jsonl' "$work" $((i - 10)))"
    done
    echo "$n" >"$work/written"
    sleep "$(echo "scale=3; 1 / $rate" | bc)"
  done
}
write &
writer=$!
flowing() { [ "$(read_primary "SELECT count (DISTINCT writer) FROM alerts WHERE received > now () - interval '2 seconds'" 2>/dev/null)" = 20 ]; }
wait_until 60 "all 20 writers' lines coming in" flowing

# after WHAT FAULT...: the fault, then the formation settled again; the
# longest pause between two commits of one writer's lines from just before
# the fault until then (the outage as the host that waited longest saw it:
# a commit's received is when its transaction began), and whether the
# primary changed.
times=$work/times switches=0
after() {
  local what=$1 at before=$(primary) pause
  at=$(date +%s.%N)
  "${@:2}"
  # (The monitor takes 10 s to find a node failed: until then it is settled still.)
  sleep 15
  wait_until 180 "the formation settled again after: $what" settled
  wait_until 60 "commits again after: $what" flowing
  pause=$(read_primary "SELECT round (extract (epoch FROM max (gap))::numeric, 1) FROM (
                          SELECT received - lag (received) OVER (PARTITION BY writer ORDER BY received) AS gap
                          FROM (SELECT DISTINCT writer, received FROM alerts WHERE received > to_timestamp ($at) - interval '2 s') AS r) AS g")
  [ "$(primary)" = "$before" ] || switches=$((switches + 1))
  printf '%-50s %5s s  (primary %s, now %s)\n' "$what" "$pause" "$before" "$(primary)" | tee -a "$times"
}

# 1. The primary's postgres killed: pg_autoctl starts it again in place.
kill_postgres() { kill -KILL "$(head -n 1 "$work/$(primary)/pg/postmaster.pid")"; }
after "the primary's postgres killed (SIGKILL)" kill_postgres

# 2. The primary's machine frozen and cut off; it comes back as the standby.
old=$(primary)
# (A reader reaches the standby while there is no primary.)
freeze_and_cut() {
  local frozen
  freeze "$old"
  cut "$old"
  frozen=$(date +%s%N)
  reads() { read_any "SELECT 1" >/dev/null 2>&1; }
  wait_until 60 "a reader reaching the standby with the primary cut off" reads
  promoted() { [ "$(read_any "SELECT pg_is_in_recovery ()" 2>/dev/null)" = f ]; }
  wait_until 120 "the standby promoted" promoted
  echo "(the standby promoted within $(( ($(date +%s%N) - frozen) / 100000000 ))00 ms of the freeze)" >>"$times"
  thaw "$old"
  join "$old"
}
after "the primary's machine frozen, its network cut" freeze_and_cut
[ "$(primary)" != "$old" ] || fail "$old is the primary still, after it froze"

# 3. The standby's machine killed (its pg_autoctl and postgres), then started again.
standby=$old
kill_standby() { processes "$standby" | grep -vx "$(cat "$work/$standby.net")" | xargs -r kill -KILL; }
restart_standby() {
  kill_standby
  # (The primary goes on alone once the monitor has found the standby gone.)
  alone() { state | grep -q 'wait_primary/wait_primary'; }
  wait_until 60 "the primary going on alone" alone
  rm -f "$work/$standby/pg/postmaster.pid"
  autoctl "$standby"
}
after "the standby's machine killed" restart_standby

# 4. The monitor killed: the nodes go on; it is started again.
kill_monitor() { processes monitor | grep -vx "$(cat "$work/monitor.net")" | xargs -r kill -KILL; }
restart_monitor() {
  kill_monitor
  sleep 5
  rm -f "$work/monitor/pg/postmaster.pid"
  autoctl monitor
  wait_until 60 "the monitor answering again" answering
}
after "the monitor killed" restart_monitor

# 5. An operator's switchover.
old=$(primary)
switchover() { quiet "the switchover" as_postgres monitor pg_autoctl perform switchover --formation default; }
after "an operator's switchover" switchover
[ "$(primary)" != "$old" ] || fail "the switchover left $old the primary"

# The writers stop; every line stored once.
touch "$work/stop"
wait "$writer"
n=$(cat "$work/written")
total=$((20 * n))
all() { [ "$(read_primary "SELECT count (*) FROM alerts")" = "$total" ]; }
wait_until 120 "all $total lines stored" all
[ "$(read_primary "SELECT count (DISTINCT (writer, seq)) FROM alerts")" = "$total" ] || fail "some line stored twice"
[ "$(read_primary "SELECT count (*) FROM alert_conflicts")" = 0 ] || fail "conflicts: $(read_primary "SELECT count (*) FROM alert_conflicts")"
[ "$(read_primary "SELECT coalesce (sum (missing), 0) FROM writers")" = 0 ] || fail "gaps: $(read_primary "SELECT writer, missing FROM writers WHERE missing > 0")"
[ "$(read_primary "SELECT count (*) FROM alerts GROUP BY writer HAVING min (seq) = 1 AND max (seq) = $n" | wc -l)" = 20 ] \
  || fail "a writer's lines are not 1 to $n"
# Each loader said each switch of primary once.
for f in "$work"/loaders/*.err; do
  said=$(grep -c 'again, now at 10.1.0.1[12]:5432 (was 10.1.0.1[12]:5432), after [0-9]* s' "$f" || true)
  [ "$said" = "$switches" ] || { cat "$f"; fail "$(basename "$f" .err)'s loader said $said switches, not $switches"; }
done
echo "$total lines of 20 writers stored once each; $switches switches of primary, each said once by each loader; the longest pause in one writer's commits at each fault:"
cat "$times"
