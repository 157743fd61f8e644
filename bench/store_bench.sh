#!/usr/bin/env bash
# The store alone as it grows, side by side in one run, on a PostgreSQL of
# the bench's own: at each size of the alerts table (filled with generated
# rows, 200 writers, a gap every 100,000 seqs, each writer's host declaring
# 5 seqs more than it holds; the fill timed), how long the views operators
# read take (writer_gaps, writers, hosts) and how fast alert-loader adds
# 100,000 alerts on top; then alert-loader over 31,000 collector files
# (1,000 senders, 30 rotations each): its first load, and idle, its CPU and
# its backend's and the database's transactions a second.
# Usage: store_bench.sh BUILD_DIR [SIZES] [FILES]
#   (default SIZES "1000000 10000000", FILES 31000; each a multiple of 200, resp. 31)
set -euo pipefail
build=$(cd "${1:?usage: store_bench.sh BUILD_DIR [SIZES] [FILES]}" && pwd)
sizes=${2:-1000000 10000000} files=${3:-31000}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
loader=$build/bin/alert-loader pg_cluster=$source_dir/tests/store/pg_cluster.sh schema=$build/deploy/store/schema.sql
[ -x "$loader" ] || { echo "build $build first (alert-loader)" >&2; exit 2; }
source "$source_dir/tests/lib.sh"
work=$(mktemp -d)
chmod 755 "$work"  # the cluster runs as another user
trap 'bash "$pg_cluster" stop "$work/db" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
admin=$(bash "$pg_cluster" start "$work/db" "$schema") || fail "the bench's PostgreSQL did not start"
psql -X -q -v ON_ERROR_STOP=1 "$admin" -c "SELECT alerts_add_days ('2026-12-01', '2026-12-31')" >/dev/null
as_loader=${admin% user=*}" user=loader"
psql_() { psql -X -q -At -v ON_ERROR_STOP=1 "$admin" "$@"; }
now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }

# An alert line as the server writes it; the keys checked against the field table.
# Seq s of a writer is stamped 5 s times s into December 2026, as the fill
# stamps it: 17,280 alerts a day and writer.
line_awk='function line(w, s,  t) {
  t = 5 * s
  return sprintf("{\"time\":\"2026-12-%02dT%02d:%02d:%02d.000Z\",\"shortValue\":%d,\"longValue\":%d,\"firstText\":\"Temperature high on line %d\",\"secondText\":\"site 7\",\"thirdText\":\"\",\"listText\":\"x\",\"writer\":\"%016x\",\"seq\":%d}",
                 1 + int(t / 86400), int(t / 3600) % 24, int(t / 60) % 60, t % 60, s % 65536, s, s % 97, w, s) }'
[ "$(awk "$line_awk BEGIN { print line(1, 1) }" | jq -c keys_unsorted)" = "$(alert_keys)" ] \
  || fail "the bench's line has other keys than the field table"

# writer W (1..200) holds seqs 1..N but those = 50000 modulo 100000; its host declares N + 5.
fill() {
  local n=$1 from=$2
  psql_ -c "INSERT INTO alerts (writer, seq, time, short_value, long_value, first_text, second_text, third_text, list_text, sender, line)
            SELECT lpad (to_hex (w), 16, '0'), s, timestamptz '2026-12-01Z' + s * interval '5 s', s % 65536, s,
                   'Temperature high on line ' || s % 97, 'site 7', '', 'x', '10.0.' || w / 256 || '.' || w % 256,
                   '{\"time\":\"' || to_char (timestamp '2026-12-01' + s * interval '5 s', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')
                   || '\",\"shortValue\":' || s % 65536
                   || ',\"longValue\":' || s || ',\"firstText\":\"Temperature high on line ' || s % 97
                   || '\",\"secondText\":\"site 7\",\"thirdText\":\"\",\"listText\":\"x\",\"writer\":\"' || lpad (to_hex (w), 16, '0')
                   || '\",\"seq\":' || s || '}'
            FROM generate_series (1, 200) AS w, generate_series ($from + 1, $n / 200) AS s
            WHERE s % 100000 <> 50000" \
        -c "DELETE FROM writer_runs" \
        -c "INSERT INTO writer_runs
            SELECT lpad (to_hex (w), 16, '0'), greatest (1, k * 100000 - 49999), least ($n / 200, k * 100000 + 49999)
            FROM generate_series (1, 200) AS w, generate_series (0, ($n / 200 + 49999) / 100000) AS k
            WHERE greatest (1, k * 100000 - 49999) <= least ($n / 200, k * 100000 + 49999)" \
        -c "INSERT INTO writer_senders SELECT lpad (to_hex (w), 16, '0'), '10.0.' || w / 256 || '.' || w % 256
            FROM generate_series (1, 200) AS w ON CONFLICT DO NOTHING" \
        -c "INSERT INTO declaring_hosts (sender, declared, every) SELECT DISTINCT sender, now (), interval '300 s'
            FROM writer_senders ON CONFLICT (sender) DO UPDATE SET declared = now ()" \
        -c "INSERT INTO writer_declarations (writer, sender, last_seq, declared)
            SELECT writer, sender, $n / 200 + 5, now () FROM writer_senders
            ON CONFLICT (writer) DO UPDATE SET last_seq = excluded.last_seq, declared = now ()" \
        -c "VACUUM ANALYZE"
}

# The best of 3 runs of SQL's whole answer, in ms.
timed() {
  local best= t start
  for _ in 1 2 3; do
    start=$(now)
    psql_ -c "$1" >/dev/null
    t=$(echo "($(now) - $start) * 1000 / 1" | bc)
    [ -n "$best" ] && [ "$best" -le "$t" ] || best=$t
  done
  echo "$best"
}

# A day's alarm load of the plant: from the store's counts, and the same
# figures from the rows themselves.
day="'2026-12-01Z', '2026-12-02Z', 'site 7'"
raw_figures="SELECT count (*), sum (n), round (avg (n), 2), max (n), count (*) FILTER (WHERE n > 10)
             FROM (SELECT p.slot, count (a.time) AS n
                   FROM generate_series (timestamptz '2026-12-01Z', timestamptz '2026-12-01 23:50Z', interval '10 minutes') AS p (slot)
                   LEFT JOIN alerts a ON a.time >= p.slot AND a.time < p.slot + interval '10 minutes' AND a.second_text = 'site 7'
                   GROUP BY p.slot) AS p"
raw_top="SELECT first_text, list_text, count (*) FROM alerts WHERE time >= '2026-12-01Z' AND time < '2026-12-02Z'
         AND second_text = 'site 7' GROUP BY 1, 2 ORDER BY 3 DESC LIMIT 10"

echo "| alerts | fill (s) | writer_gaps (ms) | writers (ms) | hosts (ms) | loading 100,000 (alerts/s) | a day's load figures (ms): counts / rows | top 10: counts / rows | chatter (ms) |"
echo "|---|---|---|---|---|---|---|---|---|"
held=0
for n in $sizes; do
  start=$(now)
  fill "$n" $(( held / 200 ))
  filled=$(since "$start")
  held=$n
  gaps=$(timed "SELECT * FROM writer_gaps") writers=$(timed "SELECT * FROM writers") hosts=$(timed "SELECT * FROM hosts")
  figures=$(timed "SELECT * FROM alarm_load_figures ($day)") raw=$(timed "$raw_figures")
  top=$(timed "SELECT * FROM alarm_top ($day)") rawtop=$(timed "$raw_top") chatter=$(timed "SELECT * FROM alarm_chatter ($day)")
  [ "$(psql_ -c "SELECT periods, alerts, average, peak, flood_periods FROM alarm_load_figures ($day)")" \
    = "$(psql_ -c "$raw_figures")" ] || fail "the counts' figures are not the rows'"
  # 500 more of each writer's seqs, from its own host's file.
  rm -rf "$work/load" && mkdir -p "$work/load"
  awk -v from=$(( n / 200 )) -v dir="$work/load" "$line_awk"' BEGIN {
    for (w = 1; w <= 200; w++) for (s = from + 1; s <= from + 500; s++) print line(w, s) >(dir "/10.0." int(w / 256) "." w % 256 ".jsonl") }'
  start=$(now)
  "$loader" --db "$as_loader" --once "$work/load" || fail "alert-loader over the 100,000"
  rate=$(echo "100000 / $(since "$start")" | bc)
  [ "$(psql_ -c "SELECT count(*) FROM alerts WHERE seq > $n / 200")" -eq 100000 ] || fail "the load stored other than 100,000"
  psql_ -c "DELETE FROM alerts WHERE seq > $n / 200" -c "DELETE FROM loader_files"
  fill "$n" "$(( n / 200 ))"  # the runs and declarations as before the load
  printf '| %s | %.0f | %s | %s | %s | %s | %s / %s | %s / %s | %s |\n' "$n" "$filled" "$gaps" "$writers" "$hosts" "$rate" \
    "$figures" "$raw" "$top" "$rawtop" "$chatter"
done

# The oldest day dropped as retention does (December's first, kept no longer).
if [ -n "$sizes" ]; then
  gaps_before=$(psql_ -c "SELECT count (*) FROM writer_gaps")
  day=$(psql_ -c "SELECT count (*) FROM alerts_20261201")
  start=$(now)
  psql_ -c "UPDATE alerts_kept SET keep = now () - timestamptz '2026-12-02 00:00+00'" -c "SELECT alerts_maintain ()" >/dev/null
  dropped=$(since "$start")
  [ "$(psql_ -c "SELECT count (*) FROM writer_gaps")" = "$gaps_before" ] || fail "the dropped day changed writer_gaps"
  printf '\nretention: the oldest day (%s alerts) dropped in %.2f s; writer_gaps unchanged (%s rows)\n' "$day" "$dropped" "$gaps_before"
  psql_ -c "UPDATE alerts_kept SET keep = NULL"
fi

# The collector's folder of a big site: SENDERS x 31 files of 10 alerts.
senders=$(( files / 31 ))
mkdir -p "$work/collector"
awk -v senders="$senders" -v dir="$work/collector" "$line_awk"' BEGIN {
  for (p = 1; p <= senders; p++) {
    name = sprintf("%s/10.%d.%d.%d.jsonl", dir, int(p / 65536) % 256, int(p / 256) % 256, p % 256)
    for (r = 30; r >= 0; r--) {
      f = r ? name "." r : name
      for (i = 1; i <= 10; i++) print line(100000 + p, (30 - r) * 10 + i) >f
      close(f)
    } } }'
psql_ -c "TRUNCATE alerts, writer_senders, loader_files, rejected_lines"
start=$(now)
"$loader" --db "$as_loader" --once "$work/collector" || fail "alert-loader over $files files"
first=$(since "$start")
[ "$(psql_ -c "SELECT count(*) FROM alerts")" -eq $(( senders * 310 )) ] || fail "the first load stored $(psql_ -c "SELECT count(*) FROM alerts") of $(( senders * 310 ))"

# Idle: the loader's and its backend's CPU, the database's transactions, over 30 s.
"$loader" --db "$as_loader" "$work/collector" 2>"$work/idle.err" &
idle=$!
sleep 10
backend=$(psql_ -c "SELECT pid FROM pg_stat_activity WHERE usename = 'loader'")
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
tx() { psql_ -c "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'alerts'"; }
c0=$(cpu "$idle") b0=$(cpu "$backend") t0=$(tx)
sleep 30
c1=$(cpu "$idle") b1=$(cpu "$backend") t1=$(tx)
kill "$idle"; wait "$idle" 2>/dev/null || true
hz=$(getconf CLK_TCK)
echo
echo "| files | first load (s) | idle loader (% of a core) | its backend (% of a core) | transactions/s |"
echo "|---|---|---|---|---|"
printf '| %s | %.1f | %.2f | %.2f | %.1f |\n' $(( senders * 31 )) "$first" "$(echo "($c1 - $c0) * 100 / $hz / 30" | bc -l)" \
  "$(echo "($b1 - $b0) * 100 / $hz / 30" | bc -l)" "$(echo "($t1 - $t0) / 30" | bc -l)"
