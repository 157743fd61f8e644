#!/usr/bin/env bash
# Two schemas side by side in one run: how fast alert-loader stores the same
# collector files into a database made from each, on one PostgreSQL of the
# bench's own, in turn, ROUNDS times (each round from empty). A schema's
# change is judged by the ratio of the two, never by one figure alone.
# With "gappy", 10 writers' seqs are every other one: each seq a run of its
# own, tens of thousands of them a writer.
# Two loaders the same way: LOADER_A and LOADER_B (each default the build's)
# load into A and B; BATCH sets their --batch (default theirs).
# Usage: schema_pair.sh BUILD_DIR A.sql B.sql [ALERTS] [ROUNDS] [gappy]
#   (default 400,000 alerts, from 200 writers of 100 senders; 5 rounds)
set -euo pipefail
build=$(cd "${1:?usage: schema_pair.sh BUILD_DIR A.sql B.sql [ALERTS] [ROUNDS]}" && pwd)
a=$(realpath "${2:?A.sql}") b=$(realpath "${3:?B.sql}") alerts=${4:-400000} rounds=${5:-5}
step=1 writers=200
[ "${6:-}" = gappy ] && step=2 writers=10
source_dir=$(cd "$(dirname "$0")/.." && pwd)
loader=$build/bin/alert-loader pg_cluster=$source_dir/tests/store/pg_cluster.sh
[ -x "$loader" ] || { echo "build $build first (alert-loader)" >&2; exit 2; }
source "$source_dir/tests/lib.sh"
work=$(mktemp -d)
chmod 755 "$work"
trap 'bash "$pg_cluster" stop "$work/db" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
admin=$(bash "$pg_cluster" start "$work/db" "$a") || fail "the bench's PostgreSQL did not start"
base=${admin% dbname=*}
psql -X -q -v ON_ERROR_STOP=1 "$admin" -c "CREATE DATABASE b" >/dev/null
psql -X -q -v ON_ERROR_STOP=1 "$base dbname=b user=postgres" -f "$b" >/dev/null
now() { date +%s.%N; }

# The alerts as the server writes them: 2 writers a sender, seqs in order.
per=$(( alerts / writers ))
mkdir -p "$work/files"
awk -v per="$per" -v step="$step" -v writers="$writers" -v dir="$work/files" 'BEGIN {
  for (w = 1; w <= writers; w++) for (s = 1; s <= per * step; s += step) {
    t = 5 * s
    printf("{\"time\":\"2026-12-%02dT%02d:%02d:%02d.000Z\",\"shortValue\":%d,\"longValue\":%d,\"firstText\":\"Temperature high on line %d\",\"secondText\":\"site 7\",\"thirdText\":\"\",\"listText\":\"x\",\"writer\":\"%016x\",\"seq\":%d}\n",
           1 + int(t / 86400) % 28, int(t / 3600) % 24, int(t / 60) % 60, t % 60, s % 65536, s, s % 97, w, s) >(dir "/10.0.0." int(w / 2) ".jsonl") } }'

echo "| round | A (alerts/s) | B (alerts/s) | B / A |"
echo "|---|---|---|---|"
for r in $(seq 1 "$rounds"); do
  rates=()
  for db in alerts b; do
    if [ $db = alerts ]; then run=${LOADER_A:-$loader}; else run=${LOADER_B:-$loader}; fi
    psql -X -q -v ON_ERROR_STOP=1 "$base dbname=$db user=postgres" \
      -c "TRUNCATE alerts, writer_senders, loader_files, rejected_lines, alert_conflicts" \
      -c "SELECT alerts_add_days ('2026-12-01', '2026-12-31')" -c "CHECKPOINT" >/dev/null
    start=$(now)
    "$run" ${BATCH:+--batch "$BATCH"} --db "$base dbname=$db user=loader" --once "$work/files" || fail "alert-loader into $db"
    rates+=("$(echo "$alerts / ($(now) - $start)" | bc)")
    [ "$(psql -X -At "$base dbname=$db user=postgres" -c "SELECT count(*) FROM alerts")" -eq "$alerts" ] \
      || fail "$db stored other than $alerts"
  done
  printf '| %s | %s | %s | %.3f |\n' "$r" "${rates[0]}" "${rates[1]}" "$(echo "${rates[1]} / ${rates[0]}" | bc -l)"
done
