#!/usr/bin/env bash
# alert-loader.exe under Wine on two Windows hosts, straight into a
# PostgreSQL of the test's own on Linux over TLS, each host with its own
# certificate: their logs written on while the loaders load them, a log
# rotated mid-way, one loader killed mid-batch, the database stopped 30 s,
# the Wine "machine" restarted (every process of it ended). Then every alert
# of both hosts' logs must be in the store once, as its host's.
# Usage: loader_e2e.sh BIN_DIR SOURCE_DIR SCHEMA_SQL
set -euo pipefail
bin=$1 source=$2 schema=$3
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/prefix.sh"
pg_cluster=$source/tests/store/pg_cluster.sh
work=$(mktemp -d)
chmod 755 "$work"  # the cluster runs as another user
declare -A loader_pid=()
cleanup() {
  local status=$? pid f
  for pid in "${loader_pid[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    for f in "$work"/*.err; do echo "--- $f"; tail -n 20 "$f"; done
  fi
  bash "$pg_cluster" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
hosts=(web1 web2) per_host=30000
for name in ca "cert store.test" "cert web1.hosts.test" "cert web2.hosts.test"; do
  step "make-certs.sh $name" bash "$source/deploy/rsyslog/make-certs.sh" "$work/tls" $name
done
admin=$(bash "$pg_cluster" start "$work/db" "$schema" "$work/tls" store.test) \
  || fail "the test's PostgreSQL did not start"
port=$(sed 's/.*port=\([0-9]*\).*/\1/' <<<"$admin")
psql_() { psql -X -q -At -v ON_ERROR_STOP=1 "$admin" "$@"; }
for h in "${hosts[@]}"; do psql_ -c "CREATE ROLE \"$h.hosts.test\" LOGIN IN ROLE alert_host"; done

# HOST's loader, as its service runs it: the log folder and the certificate
# in Windows' own paths (in a connection string with forward slashes: a
# backslash there escapes the next character).
win() { winepath -w "$1"; }
loader() {
  local h=$1 tls
  tls=$(win "$work/tls" | tr '\\' /)
  wine "$bin/alert-loader.exe" --poll 100 --retry 1 --batch 2000 \
    --db "host=store.test hostaddr=127.0.0.1 port=$port dbname=alerts user=$h.hosts.test sslmode=verify-full sslrootcert=$tls/ca.pem sslcert=$tls/$h.hosts.test.pem sslkey=$tls/$h.hosts.test.key" \
    --log "$(win "$work/$h")\\alertlog.jsonl" >>"$work/$h.out" 2>>"$work/$h.err" &
  loader_pid[$h]=$!
}
# HOST's log as its server writes it: two writers one after the other, each
# line appended by name (a rename moves the file away; the next line makes it anew).
writer() {
  local h=$1 n=$2 first=$3 id=$4
  awk -v n="$n" -v first="$first" -v id="$id" 'BEGIN {
    for (s = first; s < first + n; s++)
      printf "{\"time\":\"2026-12-26T10:%02d:%02d.000Z\",\"shortValue\":%d,\"longValue\":%d,\"firstText\":\"%s line %d\",\"secondText\":\"b\",\"thirdText\":\"c\",\"listText\":\"d\",\"writer\":\"%s\",\"seq\":%d}\n",
             int(s / 60) % 60, s % 60, s % 1000, s, id, s, id, s - first + 1 }' |
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$work/$h/alertlog.jsonl"
    done
}
stored() { psql_ -c "SELECT count (*) FROM alerts WHERE sender = '$1.hosts.test'"; }
more_than() { [ "$(stored "$1")" -gt "$2" ]; }
for h in "${hosts[@]}"; do mkdir "$work/$h"; loader "$h"; done
writers=()
for h in "${hosts[@]}"; do
  ( writer "$h" $(( per_host / 2 )) 1 "$(printf '51%014x' "${h#web}")"
    mv "$work/$h/alertlog.jsonl" "$work/$h/alertlog.jsonl.1"  # rotated while its loader loads
    writer "$h" $(( per_host / 2 )) 1 "$(printf '52%014x' "${h#web}")" ) &
  writers+=($!)
done

wait_until 120 "web1's loader stored nothing" more_than web1 2000
kill -9 "${loader_pid[web1]}"; wait "${loader_pid[web1]}" 2>/dev/null || true
echo "web1's loader killed at $(stored web1) stored"
loader web1

wait_until 120 "the loaders stored nothing more" more_than web2 8000
bash "$pg_cluster" stop "$work/db"
echo "the database stopped for 30 s"
sleep 30
bash "$pg_cluster" restart "$work/db"

wait "${writers[@]}"
wait_until 120 "the loaders stored nothing after the database came back" more_than web1 20000
echo "the Wine machine restarted at $(stored web1) and $(stored web2) stored"
wineserver -k || true
for h in "${hosts[@]}"; do wait "${loader_pid[$h]}" 2>/dev/null || true; done
for h in "${hosts[@]}"; do loader "$h"; done

all_in() { [ "$(psql_ -c "SELECT count (*) FROM alerts")" -ge $(( ${#hosts[@]} * per_host )) ]; }
wait_until 180 "not every alert reached the store: $(psql_ -c "SELECT sender, count (*) FROM alerts GROUP BY sender")" all_in
for h in "${hosts[@]}"; do
  expected=$(cat "$work/$h"/alertlog.jsonl* | wc -l)
  [ "$expected" -eq "$per_host" ] || fail "$h's log holds $expected lines, not $per_host"
  got=$(psql_ -c "SELECT count (*), count (DISTINCT (writer, seq)) FROM alerts WHERE sender = '$h.hosts.test'")
  [ "$got" = "$per_host|$per_host" ] || fail "$h: $got stored (all, once each), not $per_host"
done
[ "$(psql_ -c "SELECT count (*) FROM writer_gaps")" = 0 ] || fail "gaps: $(psql_ -c "SELECT * FROM writer_gaps")"
[ "$(psql_ -c "SELECT count (*) FROM alert_conflicts")" = 0 ] || fail "conflicts: $(psql_ -c "SELECT * FROM conflicts")"
[ "$(psql_ -c "SELECT count (*) FROM rejected_lines")" = 0 ] || fail "lines kept apart: $(psql_ -c "SELECT * FROM rejected_lines")"
grep -q 'tried again every 1 s' "$work/web1.err" || fail "web1's loader did not say the database was away: $(cat "$work/web1.err")"
echo "two Windows hosts, $per_host alerts each: every one in the store once, as its host's"
