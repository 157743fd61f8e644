#!/usr/bin/env bash
# The store failing over under its loaders and a reader: a primary with a
# synchronous standby (PostgreSQL's own streaming replication, as a failover
# formation runs it), both named in one multi-host conninfo; the collector's
# loader and a host's loader at work on lines written steadily; the primary
# killed, and its standby promoted a while later, as a failover manager
# does. Both loaders go on on the new primary by themselves and say the
# switch once, with how long it took; every line is stored once (writer and
# seq), none twice. The board's reader, logged in before, reads the standby
# while there is no primary, is told its figures may be behind, and is told
# no more once the standby is the primary.
# With "windows", the host is a Windows host: alert-loader.exe under Wine,
# over TCP with TLS and its certificate, alone.
# Usage: failover_e2e.sh BIN_DIR PG_CLUSTER SCHEMA MAKE_CERTS [windows]
set -euo pipefail
bin=$1 pg_cluster=$2 schema=$3 make_certs=$4 windows=${5:-}
source "$(dirname "$0")/../lib.sh"
work=$(mktemp -d)
chmod 755 "$work"  # the clusters run as another user
pids=()
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "$windows" ] || wineserver -k 2>/dev/null || true
  [ $status -eq 0 ] || { for f in collector.err host.err board.err; do echo "--- $f"; cat "$work/$f" 2>/dev/null || true; done; }
  bash "$pg_cluster" stop "$work/b" >/dev/null 2>&1 || true
  bash "$pg_cluster" stop "$work/a" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
for name in ca "cert store.test" "cert board.test" "cert web1.hosts.test"; do
  step "make-certs.sh $name" bash "$make_certs" "$work/tls" $name
done
admin=$(bash "$pg_cluster" start "$work/a" "$schema" "$work/tls" store.test) || fail "the primary did not start"
psql -X -q -v ON_ERROR_STOP=1 "$admin" -c 'CREATE ROLE "web1.hosts.test" LOGIN IN ROLE alert_host' \
  -c "CREATE ROLE alice LOGIN PASSWORD 'alice''s secret' IN ROLE alert_reader"
standby=$(bash "$pg_cluster" standby "$work/b" "$work/a") || fail "the standby did not start"
port_of() { sed 's/.*port=\([0-9]*\).*/\1/' <<<"$1"; }
a=$(port_of "$admin") b=$(port_of "$standby")
psql_b() { psql -X -q -At -v ON_ERROR_STOP=1 "$standby" "$@"; }
synchronous() { [ "$(psql -X -At "$admin" -c "SELECT sync_state FROM pg_stat_replication")" = sync ]; }
wait_until 10 "the standby synchronous" synchronous

# Three writers of 1500 lines each: two senders' files in the collector's
# folder, and web1's own log (a Windows host's alone).
lines=1500 writers="11 22 33"
[ -z "$windows" ] || writers=33
mkdir "$work/collector" "$work/web1"
write() {
  local i now
  for i in $(seq 1 $lines); do
    now=$(date -u +%FT%T.%3NZ)
    for w in $writers; do
      printf '{"time":"%s","shortValue":1,"longValue":%d,"firstText":"f","secondText":"P1","thirdText":"A1","listText":"l","writer":"%s","seq":%d}\n' \
        "$now" "$i" "$(printf '%016d' $w)" "$i" >>"$([ $w = 33 ] && echo "$work/web1/alertlog.jsonl" || echo "$work/collector/10.0.0.$w.jsonl")"
    done
    sleep 0.005
  done
}
both="port=$a,$b dbname=alerts target_session_attrs=read-write"
if [ -n "$windows" ]; then
  # (Windows' paths in the connection string with forward slashes: a backslash escapes there.)
  tls=$(winepath -w "$work/tls" | tr '\\' /)
  wine "$bin/alert-loader.exe" --retry 1 --poll 100 --log "$(winepath -w "$work/web1")\\alertlog.jsonl" \
    --db "host=store.test,store.test hostaddr=127.0.0.1,127.0.0.1 $both user=web1.hosts.test sslmode=verify-full sslrootcert=$tls/ca.pem sslcert=$tls/web1.hosts.test.pem sslkey=$tls/web1.hosts.test.key" \
    2>"$work/host.err" &
  pids+=($!)
  was=store.test:$a now=store.test:$b loaders=host
else
  "$bin/alert-loader" --retry 1 --poll 100 --db "host=$work/a,$work/b $both user=loader" "$work/collector" 2>"$work/collector.err" &
  pids+=($!)
  "$bin/alert-loader" --retry 1 --poll 100 --db "host=$work/a,$work/b $both user=web1.hosts.test" --log "$work/web1/alertlog.jsonl" \
    2>"$work/host.err" &
  pids+=($!)
  was=$work/a:$a now=$work/b:$b loaders="collector host"
fi
total=$(( $(wc -w <<<"$writers") * lines ))
write &
writer=$!
pids+=($writer)

# The board (Linux's alone), its reader logged in before the failover.
board=
if [ -z "$windows" ]; then
  board=yes
  bport=$(( 20000 + RANDOM % 30000 ))
  "$bin/alert-board" --store "host=store.test,store.test hostaddr=127.0.0.1,127.0.0.1 port=$a,$b dbname=alerts sslmode=verify-full sslrootcert=$work/tls/ca.pem" \
    --cert "$work/tls/board.test.pem" --key "$work/tls/board.test.key" --port "$bport" 2>"$work/board.err" &
  pids+=($!)
fi
get() { curl -sS --cacert "$work/tls/ca.pem" --resolve "board.test:$bport:127.0.0.1" -b "$work/cookies" -c "$work/cookies" "$@"; }
answers() { get -o /dev/null "https://board.test:$bport/" 2>/dev/null; }
# standby_said: the alerts' answer's status, and whether it came from a standby.
standby_said() {
  get -D "$work/headers" -o "$work/body" -w '%{http_code}' "https://board.test:$bport/api/alerts?limit=5"
  grep -qi '^X-Store-Standby: yes' "$work/headers" && echo " standby" || echo
}
if [ -n "$board" ]; then
  wait_until 10 "the board answering" answers
  [ "$(get -o /dev/null -w '%{http_code}' --data-urlencode user=alice --data-urlencode "password=alice's secret" "https://board.test:$bport/login")" = 200 ] \
    || fail "alice's login"
fi
stored_on() { psql -X -At "$1" -c "SELECT count (*) FROM alerts"; }
some() { [ "$(stored_on "$admin")" -ge 100 ]; }
wait_until 60 "lines stored before the failover" some
[ -z "$board" ] || [ "$(standby_said)" = 200 ] || fail "the board before the failover: $(standby_said) $(cat "$work/body")"

step "the primary killed" bash "$pg_cluster" kill "$work/a"
killed=$SECONDS
if [ -n "$board" ]; then
  [ "$(standby_said)" = "200 standby" ] || fail "the board without a primary: $(cat "$work/body")"
  jq -e '.alerts | length == 5' "$work/body" >/dev/null || fail "the standby's alerts: $(cat "$work/body")"
  # The live view hears no commits from a standby: it has the page read the newest.
  get -N --max-time 3 -o "$work/live" "https://board.test:$bport/api/live" || true
  grep -q '^event: behind$' "$work/live" || fail "the live view on the standby: $(cat "$work/live")"
else
  sleep 3
fi
step "the standby promoted" bash "$pg_cluster" promote "$work/b"
[ -z "$board" ] || [ "$(standby_said)" = 200 ] || fail "the board once the standby is the primary: $(standby_said) $(cat "$work/body")"
if [ -n "$board" ]; then
  # No server at all for a while: the reader is told so, and reads again
  # as soon as one answers, in the same session.
  step "the new primary stopped" bash "$pg_cluster" stop "$work/b"
  [ "$(standby_said)" = 503 ] || fail "the board with no server: $(standby_said) $(cat "$work/body")"
  jq -e '.error == "the store cannot be reached now"' "$work/body" >/dev/null || fail "the board with no server said: $(cat "$work/body")"
  [ "$(standby_said)" = 503 ] || fail "the board with no server, asked again: $(cat "$work/body")"
  step "the new primary started again" bash "$pg_cluster" restart "$work/b"
  [ "$(standby_said)" = 200 ] || fail "the board once a server answers again: $(standby_said) $(cat "$work/body")"
fi
wait "$writer" || fail "the writer"
all() { [ "$(stored_on "$standby")" = "$total" ]; }
wait_until 90 "every line on the new primary ($total)" all
echo "every line stored $((SECONDS - killed)) s after the primary was killed"

# Once each, none twice, nothing in conflict or missing.
[ "$(psql_b -c "SELECT count (DISTINCT (writer, seq)), min (seq), max (seq) FROM alerts")" = "$total|1|$lines" ] \
  || fail "stored: $(psql_b -c "SELECT writer, count (*), count (DISTINCT seq) FROM alerts GROUP BY writer")"
[ "$(psql_b -c "SELECT count (*) FROM alert_conflicts")" = 0 ] || fail "conflicts: $(psql_b -c "SELECT * FROM alert_conflicts LIMIT 3")"
[ "$(psql_b -c "SELECT coalesce (sum (missing), 0) FROM writers")" = 0 ] || fail "gaps: $(psql_b -c "SELECT * FROM writer_gaps")"
# The switch, once in each loader's log, with how long it took.
for who in $loaders; do
  said=$(grep -c "again, now at $now (was $was), after [0-9]* s and [0-9]* retries.\?$" "$work/$who.err" || true)
  [ "$said" = 1 ] || fail "the $who's loader said the switch $said times"
  grep "now at" "$work/$who.err"
done

# A server that never answers (its machine frozen, its address still there)
# is given up within seconds for the next the conninfo names: in the 5 s
# of the loaders' connect_timeout, not the 15 s their TCP timeout would
# also bound a connection's making by.
if [ -z "$windows" ]; then
  python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)
held = []
for _ in range(3):  # a full queue: what comes next is never answered
    c = socket.socket(); c.settimeout(0.5)
    try: c.connect(s.getsockname())
    except OSError: pass
    held.append(c)
print(s.getsockname()[1], flush=True)
time.sleep(3600)' >"$work/silent.port" &
  pids+=($!)
  wait_until 10 "the server that never answers" test -s "$work/silent.port"
  mkdir "$work/nothing"
  started=$SECONDS
  timeout 12 env -u PGCONNECT_TIMEOUT "$bin/alert-loader" --once \
    --db "host=127.0.0.1,$work/b port=$(cat "$work/silent.port"),$b dbname=alerts user=loader" "$work/nothing" \
    || fail "alert-loader did not go past a server that never answers"
  echo "a server that never answers given up for the next in $((SECONDS - started)) s"
fi
