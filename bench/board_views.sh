#!/usr/bin/env bash
# What open live views cost: alert-board over a store of the bench's own,
# VIEWS readers' live views open (curl, each logged in on its own), alerts
# committed at RATE a second for MINUTES; every 30 s the board's resident
# memory and CPU, and the store's backends' memory. Memory should stay flat,
# the CPU small.
# Usage: board_views.sh BUILD_DIR [VIEWS] [MINUTES] [RATE]   (default 50 views, 10 minutes, 100 alerts/s)
set -euo pipefail
build=$(cd "${1:?usage: board_views.sh BUILD_DIR [VIEWS] [MINUTES] [RATE]}" && pwd)
views=${2:-50} minutes=${3:-10} rate=${4:-100}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/bin source=$source_dir schema=$build/deploy/store/schema.sql
source "$source_dir/tests/board/setup.sh"
get() { curl -sS --cacert "$work/tls/ca.pem" --resolve "board.test:$bport:127.0.0.1" "$@"; }
answers() { get -o /dev/null "$url/" 2>/dev/null; }
wait_until 10 "the board answering" answers

pids=()
for v in $(seq 1 "$views"); do
  get -c "$work/c$v" -o /dev/null --data-urlencode user=alice --data-urlencode "password=alice's secret" "$url/login"
  get -N -b "$work/c$v" "$url/api/live" >"$work/live$v" 2>/dev/null &
  pids+=($!)
done
trap 'kill "${pids[@]}" 2>/dev/null || true; cleanup' EXIT

# The store's writer: RATE alerts a second, a statement a second.
writer_pid=
( seq=0
  while :; do
    psql_ -c "INSERT INTO alerts (writer, seq, time, short_value, long_value, first_text, second_text, third_text, list_text, sender, line)
              SELECT '7171717171717171', $seq + g, now (), 1, 1, 'live ' || ($seq + g), 'P1', 'A1', 'tag', '10.0.0.9', 'l'
              FROM generate_series (1, $rate) AS g" >/dev/null
    seq=$(( seq + rate ))
    sleep 1
  done ) &
writer_pid=$!
pids+=($writer_pid)

ticks() { awk '{ print $14 + $15 }' "/proc/$board_pid/stat"; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$board_pid/status"; }
# (Proportional: the shared buffers counted once over the processes.)
backends() { for p in $(pgrep -x postgres); do cat "/proc/$p/smaps_rollup" 2>/dev/null; done | awk '/^Pss:/ { s += $2 } END { print s }'; }
hz=$(getconf CLK_TCK)
got() { { grep -o '"live [0-9]*"' "$work/live$1" || true; } | wc -l; }
echo "| minute | board RSS (KiB) | board CPU (% of a core) | store's processes PSS (KiB) | alerts the first view got |"
echo "|---|---|---|---|---|"
last=$(ticks) start=$SECONDS
for m in $(seq 0 "$minutes"); do
  [ "$m" -eq 0 ] || sleep 60
  now=$(ticks)
  printf '| %d | %s | %.1f | %s | %s |\n' "$m" "$(rss)" "$(echo "($now - $last) * 100 / $hz / 60" | bc -l)" "$(backends)" "$(got 1)"
  last=$now
done
kill "$writer_pid"
sleep 3  # what was committed last reaches every view
short=0
for v in $(seq 1 "$views"); do
  [ "$(got "$v")" -ge "$(got 1)" ] || short=$((short + 1))
done
echo "views that got fewer alerts than the first: $short of $views"
