#!/usr/bin/env bash
# Many hosts through pgbouncer: HOSTS hosts (default 200), each with its own
# certificate and ALERTS alerts in its log (default 10,000), load their logs
# straight into the store, each its own alert-loader --log, through one
# pgbouncer in transaction pooling that lets each in by its certificate's
# name (auth_type cert) and holds at most POOL server connections. Then every
# alert is stored once as its host's, the server connections never passed the
# pool, and the time it took is said.
# Usage: pgbouncer_e2e.sh ALERT_LOADER PG_CLUSTER SCHEMA MAKE_CERTS
set -euo pipefail
loader=$1 pg_cluster=$2 schema=$3 make_certs=$4
source "$(dirname "$0")/../lib.sh"
bouncer=$(dirname "$0")/pgbouncer.sh
hosts=${HOSTS:-200} alerts=${ALERTS:-10000} pool=${POOL:-10}
work=$(mktemp -d)
chmod 755 "$work"  # the cluster and pgbouncer run as another user
pids=()
cleanup() {
  local status=$? pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash "$bouncer" stop "$work/bouncer"
  bash "$pg_cluster" stop "$work/db" >/dev/null 2>&1 || true
  [ "$status" -eq 0 ] || { tail -n 20 "$work/bouncer/pgbouncer.log" 2>/dev/null; tail -n 3 "$work"/h*/loader.err 2>/dev/null | tail -n 20; }
  rm -rf "$work"
}
trap cleanup EXIT
name() { printf 'h%03d.hosts.test' "$1"; }

tls=$work/tls
step "make-certs.sh ca" bash "$make_certs" "$tls" ca
step "make-certs.sh cert store.test" bash "$make_certs" "$tls" cert store.test
step "make-certs.sh cert pgbouncer" bash "$make_certs" "$tls" cert pgbouncer  # its console's, for SHOW POOLS
seq 1 "$hosts" | while read -r i; do name "$i"; echo; done \
  | xargs -P "$(nproc)" -I{} bash "$make_certs" "$tls" cert {} >/dev/null || fail "the hosts' certificates"
admin=$(bash "$pg_cluster" start "$work/db" "$schema") || fail "the test's PostgreSQL did not start"
psql_() { psql -X -q -At -v ON_ERROR_STOP=1 "$admin" "$@"; }
for i in $(seq 1 "$hosts"); do echo "CREATE ROLE \"$(name "$i")\" LOGIN IN ROLE alert_host;"; done | psql_ >/dev/null
port=$(bash "$bouncer" start "$work/bouncer" "$admin" "$tls" "$hosts" "$pool") || fail "pgbouncer did not start"

# Each host's log, then its loader; the server connections counted while they load.
for i in $(seq 1 "$hosts"); do
  mkdir "$work/h$i"
  awk -v n="$alerts" -v w="$(printf '61%014x' "$i")" 'BEGIN { for (s = 1; s <= n; s++)
    printf "{\"time\":\"2026-12-26T10:%02d:%02d.000Z\",\"shortValue\":1,\"longValue\":%d,\"firstText\":\"f\",\"secondText\":\"s\",\"thirdText\":\"t\",\"listText\":\"l\",\"writer\":\"%s\",\"seq\":%d}\n",
           int(s / 60) % 60, s % 60, s, w, s }' >"$work/h$i/alertlog.jsonl"
done
# The server connections pgbouncer holds, its console says (its pools' sv_ columns).
console="host=store.test hostaddr=127.0.0.1 port=$port dbname=pgbouncer user=pgbouncer sslmode=verify-full sslrootcert=$tls/ca.pem sslcert=$tls/pgbouncer.pem sslkey=$tls/pgbouncer.key"
servers() {
  psql -X -q -A -F ' ' "$console" -c "SHOW POOLS" \
    | awk 'NR == 1 { for (i = 1; i <= NF; i++) if ($i ~ /^sv_/) c[i] = 1; next } /^\(/ { next } { for (i in c) n += $i } END { print n + 0 }'
}
servers >/dev/null || fail "pgbouncer's console: $(servers 2>&1)"
start=$SECONDS began=$(date +%s.%N)
for i in $(seq 1 "$hosts"); do
  n=$(name "$i")
  "$loader" --poll 200 --retry 1 --log "$work/h$i/alertlog.jsonl" \
    --db "host=store.test hostaddr=127.0.0.1 port=$port dbname=alerts user=$n sslmode=verify-full sslrootcert=$tls/ca.pem sslcert=$tls/$n.pem sslkey=$tls/$n.key" \
    2>"$work/h$i/loader.err" &
  pids+=($!)
done
most=0 total=$(( hosts * alerts ))
while :; do
  now=$(servers)
  [ "$now" -le "$most" ] || most=$now
  [ "$(psql_ -c "SELECT count (*) FROM alerts")" -lt "$total" ] || break
  [ $(( SECONDS - start )) -lt 900 ] || fail "not every alert reached the store within 900 s: $(psql_ -c "SELECT count (*) FROM alerts")"
  sleep 0.5
done
took=$(printf '%.1f' "$(echo "$(date +%s.%N) - $began" | bc)")
[ "$(psql_ -c "SELECT count (*), count (DISTINCT (writer, seq)), count (DISTINCT sender) FROM alerts")" = "$total|$total|$hosts" ] \
  || fail "stored: $(psql_ -c "SELECT count (*), count (DISTINCT (writer, seq)), count (DISTINCT sender) FROM alerts")"
[ "$(psql_ -c "SELECT count (*) FROM alerts a WHERE a.writer <> '61' || lpad (to_hex (substr (a.sender, 2, 3)::int), 14, '0')")" = 0 ] \
  || fail "an alert stored as another host's"
[ "$(psql_ -c "SELECT count (*) FROM writer_gaps")" = 0 ] || fail "gaps: $(psql_ -c "SELECT * FROM writer_gaps LIMIT 5")"
[ "$(psql_ -c "SELECT count (*) FROM alert_conflicts")" = 0 ] || fail "conflicts: $(psql_ -c "SELECT count (*) FROM alert_conflicts")"
[ "$most" -le "$pool" ] || fail "$most server connections at once, more than the pool's $pool"
echo "$hosts hosts through pgbouncer, $alerts alerts each: all $total stored once in $took s, at most $most server connections (pool $pool)"
