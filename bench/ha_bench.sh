#!/usr/bin/env bash
# What a store that survives its machine costs, side by side in one run, on
# the failover formation of tests/ha/formation.sh (a monitor and two data
# nodes, each a machine of its own on one bridge, with its timeouts):
# - loading: alert-loader --once storing the same kind of collector files
#   (ALERTS lines, new writers each time) with its commits waiting for the
#   synchronous standby, and with them local alone (synchronous_commit =
#   local: the primary as one node would commit), in turn, ROUNDS times;
# - commit latency: one-row commits by pgbench, the same two ways, in turn;
# - failover: ROUNDS times the primary's machine frozen and cut off (the
#   time until the standby takes writes), and ROUNDS switchovers, with one
#   collector loader writing all along (the longest pause in its commits).
# Usage: ha_bench.sh BUILD_DIR [ALERTS] [ROUNDS]   (as root; default 200,000 and 3)
set -euo pipefail
build=$(cd "${1:?usage: ha_bench.sh BUILD_DIR [ALERTS] [ROUNDS]}" && pwd)
alerts=${2:-200000} rounds=${3:-3}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
source "$source_dir/tests/lib.sh"
source "$source_dir/tests/ha/formation.sh"
trap 'exec 2>/dev/null; kill -KILL -1; sleep 1; rm -rf "$work"' EXIT
loader=$build/bin/alert-loader

make_formation "$build/deploy/store/schema.sql" 10.1.0.20
step "the roles" as_postgres db1 psql -X -q -h /run/postgresql -d alerts \
  -c "CREATE ROLE loader LOGIN IN ROLE alert_loader; CREATE TABLE commits (at timestamptz); GRANT INSERT ON commits TO loader"
machine bench 10.1.0.20
both="host=10.1.0.11,10.1.0.12 port=5432,5432 dbname=alerts sslmode=require target_session_attrs=read-write user=loader"
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Loading, in turn.
files() {
  local dir=$work/files/$1 w=$2 i
  mkdir -p "$dir"
  for i in $(seq 1 20); do
    awk -v n=$((alerts / 20)) -v w="$(printf '%014x%02x' "$w" "$i")" 'BEGIN {
      for (s = 1; s <= n; s++)
        printf "{\"time\":\"2027-01-03T10:00:00.000Z\",\"shortValue\":1,\"longValue\":%d,\"firstText\":\"pump trip\",\"secondText\":\"P1\",\"thirdText\":\"A1\",\"listText\":\"tag\",\"writer\":\"%s\",\"seq\":%d}\n", s, w, s
    }' >"$dir/10.2.0.$i.jsonl"
  done
}
load() {  # MODE ROUND: seconds to store a fresh folder
  local mode=$1 dir=$work/files/$1-$2 t0
  t0=$(now)
  if [ "$mode" = local ]; then
    on bench env PGOPTIONS="-c synchronous_commit=local" "$loader" --once --db "$both" "$dir"
  else
    on bench "$loader" --once --db "$both" "$dir"
  fi
  echo "$(now) - $t0" | bc
}
n=0
for r in $(seq 1 "$rounds"); do
  for mode in sync local; do n=$((n + 1)); files "$mode-$r" "$n"; done
done
: >"$work/sync.load" >"$work/local.load"
for r in $(seq 1 "$rounds"); do
  for mode in sync local; do load "$mode" "$r" >>"$work/$mode.load"; done
done
[ "$(on bench psql -X -At "$both" -c "SELECT count (*) FROM alerts")" = $((2 * rounds * (alerts / 20) * 20)) ] || fail "not every line stored"

# One-row commits, in turn.
echo "INSERT INTO commits VALUES (now ());" >"$work/commit.sql"
latency() {  # MODE: ms per commit
  local options=
  [ "$1" = sync ] || options="-c synchronous_commit=local"
  on bench env PGOPTIONS="$options" "$pg_bin/pgbench" -n -T 10 -c 1 -f "$work/commit.sql" "$both" 2>/dev/null \
    | awk '/latency average/ { print $4 }'
}
: >"$work/sync.commit" >"$work/local.commit"
for r in $(seq 1 "$rounds"); do
  latency sync >>"$work/sync.commit"
  latency local >>"$work/local.commit"
done

# Failovers, with a loader at work.
mkdir -p "$work/live"
on bench "$loader" --retry 1 --poll 100 --db "$both" "$work/live" 2>"$work/live.err" &
( i=0; while :; do i=$((i + 1)); printf '{"time":"%s","shortValue":1,"longValue":1,"firstText":"f","secondText":"P1","thirdText":"A1","listText":"l","writer":"00000000000000ff","seq":%d}\n' \
    "$(date -u +%FT%T.%3NZ)" "$i" >>"$work/live/10.3.0.1.jsonl"; sleep 0.02; done ) &
pause_since() {  # EPOCH: the longest pause in the loader's commits since then
  on bench psql -X -At "$both" -c "SELECT round (extract (epoch FROM max (gap))::numeric, 1) FROM (
    SELECT received - lag (received) OVER (ORDER BY received) AS gap FROM (SELECT DISTINCT received FROM alerts
    WHERE writer = '00000000000000ff' AND received > to_timestamp ($1) - interval '2 s') AS r) AS g"
}
flowing() { [ "$(on bench psql -X -At "$both connect_timeout=3" -c "SELECT count (*) > 0 FROM alerts WHERE received > now () - interval '1 s'" 2>/dev/null)" = t ]; }
wait_until 60 "the live loader storing" flowing
: >"$work/freeze" >"$work/switchover"
for r in $(seq 1 "$rounds"); do
  old=$(primary) at=$(now)
  freeze "$old"
  cut "$old"
  promoted() { [ "$(on bench psql -X -At "${both/read-write/any} connect_timeout=2" -c "SELECT NOT pg_is_in_recovery ()" 2>/dev/null)" = t ]; }
  wait_until 120 "a standby promoted" promoted
  thaw "$old"
  join "$old"
  sleep 15
  wait_until 240 "settled after a freeze" settled
  wait_until 60 "storing after a freeze" flowing
  pause_since "$at" >>"$work/freeze"
  at=$(now)
  step "a switchover" as_postgres monitor pg_autoctl perform switchover --formation default
  sleep 15
  wait_until 240 "settled after a switchover" settled
  wait_until 60 "storing after a switchover" flowing
  pause_since "$at" >>"$work/switchover"
done

sync_load=$(median <"$work/sync.load") local_load=$(median <"$work/local.load")
echo "store of two data nodes (pg_auto_failover), $(nproc) cores, $rounds rounds, medians:"
printf '| loading %d alerts (20 files, batch 10,000) | synchronous standby | %.2f s | %.0f alerts/s |\n' "$alerts" "$sync_load" "$(echo "$alerts / $sync_load" | bc -l)"
printf '| | local commit (as one node) | %.2f s | %.0f alerts/s |\n' "$local_load" "$(echo "$alerts / $local_load" | bc -l)"
printf '| | rate, standby / local | %.3f | |\n' "$(echo "$local_load / $sync_load" | bc -l)"
sync_commit=$(median <"$work/sync.commit") local_commit=$(median <"$work/local.commit")
printf '| one-row commit (pgbench, 10 s) | synchronous standby | %s ms | |\n| | local commit | %s ms | |\n' "$sync_commit" "$local_commit"
printf '| | latency, standby / local | %.2f | |\n' "$(echo "$sync_commit / $local_commit" | bc -l)"
printf '| longest pause in a loader'"'"'s commits | primary frozen and cut off | %s s (each: %s) | |\n' "$(median <"$work/freeze")" "$(tr '\n' ' ' <"$work/freeze")"
printf '| | switchover | %s s (each: %s) | |\n' "$(median <"$work/switchover")" "$(tr '\n' ' ' <"$work/switchover")"
