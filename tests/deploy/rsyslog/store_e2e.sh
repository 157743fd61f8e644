#!/usr/bin/env bash
# The shipped configurations end to end into the alert store: agents, the
# collector, alert-loader and a PostgreSQL of the test's own, on loopback with
# TLS. Each row breaks one hop (the collector's output unwritable or full,
# the agent's spool full, the database stopped, killed, refusing and full,
# the loader killed, the agent and the collector killed, the collector's
# certificate renewed, or wrong until mended, the writers ending while the
# collector's disk is full, a collector's file emptied before it was loaded),
# then has each host declare what its log holds (alert-declare, as its timer
# does) and checks the store against the hosts' own logs: the writer_gaps
# view must show exactly the alerts the store lacks, and after reship.sh has
# sent the logs again every alert must be in it once. ROWS picks rows by name.
# Usage: store_e2e.sh TOLM_HOST SVC_CONF REGISTRY JSONL_COMPARE DEPLOY_DIR ALERT_LOADER PG_CLUSTER SCHEMA
set -euo pipefail
host=$1 svc_conf=$2 registry=$3 compare=$4 deploy=$5 loader=$6 pg_cluster=$7 schema=$8
alert_declare=$(dirname "$loader")/alert-declare
work=$(mktemp -d)
echo "store end to end: work folder $work"
. "$(dirname "$0")/harness.sh"
st_cleanup() {
  bash "$pg_cluster" stop "$work/db" >/dev/null 2>&1 || true
  rs_cleanup
}
trap st_cleanup EXIT
command -v jq >/dev/null || fail "jq not found (Debian: apt-get install jq)"
rs_certs
admin=$(bash "$pg_cluster" start "$work/db" "$schema") || fail "the test's PostgreSQL did not start"
as_loader=${admin% user=*}" user=loader" as_reader=${admin% user=*}" user=reader"
psql_() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }

# A row's store: the last row's loader gone, empty tables, and a loader on
# the collector's folder (none yet with "stopped").
loader_pid=
st_row() {
  [ -z "$loader_pid" ] || rs_stop "$loader_pid"
  loader_pid=
  rs_row "$1"
  psql_ "$admin" -c "TRUNCATE alerts, rejected_lines, loader_files, loader_problems, writer_senders, alert_conflicts,
                            writer_declarations, declaring_hosts"
  [ "${2:-}" = stopped ] || st_loader
}
# As the shipped unit runs it: a user of its own in the collector's group
# (here the test database's user, which alone reaches its socket).
as_loader_user=()
[ -z "$collector_user" ] || as_loader_user=(setpriv --reuid=nobody --regid="$collector_group" --clear-groups)
st_loader() {
  "${as_loader_user[@]}" "$loader" --db "$as_loader" --poll 50 --retry 1 "$row/alerts" 2>>"$row/loader.err" &
  loader_pid=$!; pids+=($!)
}
stored() { psql_ "$as_reader" -c "SELECT count(*) FROM alerts"; }

# Waits until the store takes no more for 4 s (at most DEADLINE seconds).
st_settle() {
  local deadline=$(( SECONDS + ${1:-90} )) last=-1 now
  while :; do
    sleep 4
    now=$(stored)
    [ "$now" -ne "$last" ] || return 0
    [ $SECONDS -lt $deadline ] || return 1
    last=$now
  done
}

# Each running agent's host declares what its log holds, as its timer does;
# waits until the store has every declaration.
declared_since() { [ "$(psql_ "$as_reader" -c "SELECT count(*) FROM declaring_hosts WHERE declared >= '$1'")" -ge "$2" ]; }
st_declare() {
  local name since n=0
  since=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
  for name in "${!agent_log[@]}"; do
    kill -0 "${agent_pid[$name]}" 2>/dev/null || continue
    "$alert_declare" --every 300 --to "$row/agent-$name/declared" "${agent_log[$name]}" || fail "alert-declare on $name"
    n=$(( n + 1 ))
  done
  wait_until 120 "the hosts' declarations did not reach the store" declared_since "$since" "$n"
}

# The store against the row's host logs, once the hosts have declared them:
# sets missing (alerts of the logs not in the store), unshown (of those, not
# in writer_gaps), phantom (in writer_gaps, not missing) and foreign (in the
# store, in no log).
st_compare() {
  st_settle "${1:-90}" || true
  st_declare
  jq -Rr 'fromjson? | select(type == "object" and (.seq | type) == "number") | "\(.writer) \(.seq)"' \
    "$row"/logs*/alertlog.jsonl* | LC_ALL=C sort -u >"$row/local.ids"
  psql_ "$as_reader" -c "SELECT writer || ' ' || seq FROM alerts" | LC_ALL=C sort -u >"$row/store.ids"
  psql_ "$as_reader" -c "SELECT writer || ' ' || generate_series (first_missing, last_missing) FROM writer_gaps" \
    | LC_ALL=C sort -u >"$row/gaps.ids"
  LC_ALL=C comm -23 "$row/local.ids" "$row/store.ids" >"$row/missing.ids"
  missing=$(wc -l <"$row/missing.ids")
  unshown=$(LC_ALL=C comm -23 "$row/missing.ids" "$row/gaps.ids" | wc -l)
  phantom=$(LC_ALL=C comm -13 "$row/missing.ids" "$row/gaps.ids" | wc -l)
  foreign=$(LC_ALL=C comm -13 "$row/local.ids" "$row/store.ids" | wc -l)
}

# After the fault: every loss shown as a gap; then the logs sent again
# through AGENT, and every alert in the store once. Prints the row's line.
st_reship_check() {
  local what=$1 agent=$2 total=$3
  st_compare
  [ "$unshown" -eq 0 ] && [ "$phantom" -eq 0 ] && [ "$foreign" -eq 0 ] \
    || fail "$what: $missing missing, $unshown of them in no gap, $phantom in a gap but stored, $foreign in no log"
  local lost=$missing
  quiet "reship" bash "$deploy/reship.sh" --spool "$row/agent-$agent" "$row"/logs*/alertlog.jsonl* \
    || fail "$what: reship.sh"
  st_compare 120
  [ "$missing" -eq 0 ] && [ "$foreign" -eq 0 ] && [ "$(stored)" -eq "$total" ] \
    && [ "$(psql_ "$as_reader" -c "SELECT count(*) FROM writer_gaps")" -eq 0 ] \
    || fail "$what: after reship.sh $missing of $total missing, $(stored) stored, $foreign in no log"
  echo "$what: $lost lost, each shown as a gap; after reship.sh 0 missing, $total stored once"
}

# For a hop that loses nothing: the hosts' TOTAL alerts all in the store
# once, with no re-ship. WHAT names the row in a failure.
st_all_stored() {
  local what=$1 total=$2
  rs_wait_runners "$total"
  rs_settle "$total" 120 || true
  st_compare 120
  [ "$missing" -eq 0 ] && [ "$foreign" -eq 0 ] && [ "$(stored)" -eq "$total" ] \
    || fail "$what: $missing missing, $(stored) stored"
}

# Hostile texts through the real hosts, and an alert of 1 MiB: stored as the
# host gave them; no line is kept apart.
row_texts() {
  st_row texts
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  mkdir -p "$row/logs"
  {
    printf '{"shortValue":1,"longValue":1,"firstText":"%s","secondText":"","thirdText":"","textList":[]}\n' \
      'quote \" backslash \\ tab \t newline \n' "'); DROP TABLE alerts; --" '\\N' 'control \u0001\u001f' \
      'Température élevée 日本 🌀'
    awk 'BEGIN { s = "0123456789abcdef"; while (length (s) < 1048576) s = s s
                 printf "{\"shortValue\":2,\"longValue\":2,\"firstText\":\"%s\",\"secondText\":\"\",\"thirdText\":\"\",\"textList\":[]}\n", s }'
  } >"$row/texts.jsonl"
  ALERTLOG_FILE="$row/logs/alertlog.jsonl" COMSTANDIN_REGISTRY="$registry" COMSTANDIN_ACP=65001 \
    "$host" -q -f "$svc_conf" "$row/texts.jsonl" >"$row/runner.out" 2>"$row/runner.err" || fail "the host"
  st_compare
  [ "$missing" -eq 0 ] && [ "$(stored)" -eq 6 ] || fail "hostile texts: $missing missing, $(stored) stored"
  [ "$(psql_ "$as_reader" -c "SELECT count(*) FROM rejected_lines")" -eq 0 ] || fail "a line was kept apart"
  local got
  got=$(psql_ "$as_reader" -c "SELECT first_text FROM alerts WHERE long_value = 1 ORDER BY seq" | jq -Rs .)
  [ "$got" = "$(printf '%s\n' $'quote " backslash \\ tab \t newline ' '' "'); DROP TABLE alerts; --" '\N' \
      $'control \x01\x1f' 'Température élevée 日本 🌀' | jq -Rs .)" ] || fail "texts stored otherwise: $got"
  [ "$(psql_ "$as_reader" -c "SELECT length (first_text) FROM alerts WHERE long_value = 2")" -eq 1048576 ] \
    || fail "the 1 MiB alert was cut"
  psql_ "$as_reader" -c "SELECT line FROM alerts ORDER BY seq" | cmp -s - "$row/logs/alertlog.jsonl" \
    || fail "the stored lines are not the host's"
  echo "hostile texts and a 1 MiB alert: stored as the host gave them, lines byte for byte"
}

# The collector's output file replaced by one its user cannot write, and the
# collector told to reopen its files (as a rotation's HUP does): it confirms
# what it then drops, one "Permission denied". Mended 10 s later.
row_output_unwritable() {
  st_row output-unwritable
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.4
  wait_until 120 "the collector wrote nothing" test -s "$row/alerts/127.0.0.1.jsonl"
  sleep 1
  local f=$row/alerts/127.0.0.1.jsonl
  mv "$f" "$f.1"
  install -m 0600 -o root /dev/null "$f"
  kill -HUP "$collector_pid"
  sleep 10
  if [ -n "$collector_user" ]; then
    [ "$(psql_ "$as_reader" -c "SELECT reason FROM files_not_loaded WHERE name = '127.0.0.1.jsonl'")" \
      = "cannot open it: Permission denied" ] || fail "the file the loader may not open is not in files_not_loaded"
    # Mended as deploy/README says: the collector's again, as it makes its files.
    chown "$collector_user:$collector_group" "$f" && chmod 0640 "$f"
  fi
  kill -HUP "$collector_pid"
  rs_wait_runners 100000
  st_reship_check "the collector's output unwritable for 10 s" web1 100000
}

# The collector's output disk full for 15 s: each line it cannot write is
# dropped after RELP confirmed it.
row_disk_full() {
  st_row disk-full
  rs_small_output 2m || { echo "the collector's disk full: not tried (a small filesystem cannot be mounted here)"; return 0; }
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.4
  rs_wait_full
  sleep 15
  mount -o remount,size=512m "$row/alerts"
  rs_wait_runners 100000
  st_reship_check "the collector's disk full for 15 s" web1 100000
}

# The agent's spool full for 15 s (something else filled its filesystem):
# rsyslog 8.2302 stops shipping until it is restarted, and what it read
# meanwhile is gone.
row_spool_full() {
  st_row spool-full
  mkdir -p "$row/agent-web1"
  if ! mount -t tmpfs -o size=64m "tmpfs" "$row/agent-web1" 2>/dev/null; then
    echo "the agent's spool full: not tried (a small filesystem cannot be mounted here)"
    return 0
  fi
  mounts+=("$row/agent-web1")
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*" \
    's|queue.maxDiskSpace="1g"|queue.maxDiskSpace="32m"|; s|queue.size="200000"|queue.size="50000"|; s|queue.maxFileSize="64m"|queue.maxFileSize="4m"|'
  bash "$deploy/check-spool.sh" "$row/agent-web1.conf" >/dev/null || fail "check-spool.sh refused a spool that holds the queue"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.4
  sleep 2
  rs_stop "$collector_pid"  # the queue fills its spool
  dd if=/dev/zero of="$row/agent-web1/filler" bs=1M count=64 2>/dev/null || true
  bash "$deploy/check-spool.sh" "$row/agent-web1.conf" >/dev/null 2>&1 && fail "check-spool.sh let a full spool start"
  sleep 15
  rm -f "$row/agent-web1/filler"
  rs_collector
  rs_stop "${agent_pid[web1]}"
  rs_agent web1
  rs_wait_runners 100000
  [ -z "${PAUSE:-}" ] || sleep "$PAUSE"
  st_reship_check "the agent's spool full for 15 s, the agent restarted" web1 100000
}

# The database stopped for 30 s, then killed, while lines arrive; the loader
# killed between: the lines wait in the collector's files, nothing is lost.
row_database_down() {
  st_row database-down
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 200000 2 0.15
  sleep 2
  bash "$pg_cluster" stop "$work/db" >/dev/null
  sleep 30
  bash "$pg_cluster" restart "$work/db" >/dev/null
  sleep 3
  rs_stop "$loader_pid" KILL
  st_loader
  sleep 2
  bash "$pg_cluster" kill "$work/db" >/dev/null
  bash "$pg_cluster" restart "$work/db" >/dev/null
  st_all_stored "the database down" 200000
  grep -q "the lines wait in $row/alerts" "$row/loader.err" || fail "the loader did not say the database was away"
  echo "the database stopped 30 s, then killed; the loader killed: 0 lost, 200000 stored once"
}

# The alerts, each day's partition, in tablespace NAME.
st_tablespace() {
  psql_ "$admin" -c "DO \$\$ DECLARE p text; BEGIN
                       FOR p IN SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
                                WHERE i.inhparent = 'alerts'::regclass LOOP
                         EXECUTE format ('ALTER TABLE %I SET TABLESPACE %I', p, '$1');
                       END LOOP;
                     END \$\$"
}

# The database refusing the loader's INSERT for 20 s (a right revoked), then
# full for 20 s (the alerts table on a filesystem with no room left): to the
# loader each is an outage; it says so, the lines wait in the collector's
# files, and nothing is lost.
row_database_refusing() {
  st_row database-refusing
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 200000 2 0.2
  sleep 2
  psql_ "$admin" -c "REVOKE INSERT ON alerts FROM alert_loader"
  sleep 20
  psql_ "$admin" -c "GRANT INSERT ON alerts TO alert_loader"
  local full=" and full"
  if mkdir -p "$row/tablespace" && mount -t tmpfs -o "size=512m,mode=0700,uid=$(id -u nobody)" tmpfs "$row/tablespace" 2>/dev/null; then
    mounts+=("$row/tablespace")
    psql_ "$admin" -c "CREATE TABLESPACE small LOCATION '$row/tablespace'"
    st_tablespace small
    # Then a filesystem with 2 MiB to spare, whatever the table held by then
    # (a tmpfs takes no size below what it holds: tried again as it grows).
    until mount -o remount,size=$(( $(df --output=used -k "$row/tablespace" | tail -n 1) + 2048 ))k "$row/tablespace" 2>/dev/null; do
      [ $SECONDS -lt 900 ] || fail "the tablespace could not be made small"
    done
    until grep -q "No space left on device" "$row/loader.err"; do [ $SECONDS -lt 900 ] || fail "the database did not fill"; sleep 0.5; done
    sleep 20
    mount -o remount,size=512m "$row/tablespace"
  else
    full=" (full: not tried, no filesystem can be mounted here)"
  fi
  st_all_stored "the database refusing$full" 200000
  grep -q "permission denied for table alerts" "$row/loader.err" || fail "the loader did not say the database refused it"
  [ "$full" != " and full" ] || { st_tablespace pg_default; psql_ "$admin" -c "DROP TABLESPACE small"; }
  echo "the database refusing 20 s$full 20 s: 0 lost, 200000 stored once"
}

# The collector SIGKILLed twice while an agent ships, and started again: the
# agent sends again what was not confirmed, and the repeats add no row.
row_collector_killed() {
  st_row collector-killed
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.2
  local k
  for k in 1 2; do sleep 3; rs_stop "$collector_pid" KILL; sleep 2; rs_collector; done
  st_all_stored "the collector killed" 100000
  echo "the collector killed twice: 0 lost; $(( $(collected) - 100000 )) repeats in its files, 100000 stored once"
}

# The collector's certificate renewed (a new key: make-certs.sh --force) and
# the collector restarted to take it: the agent sends again what was not
# confirmed; nothing lost, and the repeats add no row.
row_certificate_renewed() {
  st_row certificate-renewed
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.2
  sleep 3
  step "the collector's certificate renewed" bash "$deploy/make-certs.sh" --force "$work/tls" cert collector.test
  rs_stop "$collector_pid"
  rs_collector
  st_all_stored "the collector's certificate renewed" 100000
  echo "the collector's certificate renewed: 0 lost; $(( $(collected) - 100000 )) repeats in its files, 100000 stored once"
}

# The agent killed mid-stream: what it had sent unconfirmed may be lost, as gaps.
row_agent_killed() {
  st_row agent-killed
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.4
  sleep 2
  rs_stop "${agent_pid[web1]}" KILL
  rs_agent web1
  rs_wait_runners 100000
  st_reship_check "the agent killed" web1 100000
}

# The collector started with the wrong certificate (another machine's name):
# the agent refuses it, and rsyslog 8.2302 disables the action after its
# retries, dropping what it held. Mended, and the agent restarted.
row_certificate() {
  st_row certificate
  sed -i "s|$work/tls/collector.test|$work/tls/web2.hosts.test|g" "$row/collector.conf"
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 50000 2 0.1
  sleep 8
  rs_stop "$collector_pid"
  sed -i "s|$work/tls/web2.hosts.test|$work/tls/collector.test|g" "$row/collector.conf"
  rs_collector
  rs_stop "${agent_pid[web1]}"
  rs_agent web1
  rs_wait_runners 50000
  st_reship_check "the collector's certificate misnamed, mended, the agent restarted" web1 50000
}

# The collector's disk full as the writers write their last alerts: what it
# drops is their tails, which only the hosts' declarations can show.
row_tail_lost() {
  st_row tail-lost
  rs_small_output 2m || { echo "the writers' tails lost: not tried (a small filesystem cannot be mounted here)"; return 0; }
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 40000 2 0
  rs_wait_full
  rs_wait_runners 40000
  sleep 10  # the agent ships the rest into the full disk
  mount -o remount,size=512m "$row/alerts"
  st_reship_check "the collector's disk full as the writers end" web1 40000
}

# A collector's file emptied while the loader was stopped: a writer whose
# every line was in it never reaches the store.
row_writer_never_arrived() {
  st_row writer-never-arrived stopped
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 20000 1 0
  rs_wait_runners 20000
  rs_settle 20000 120 || fail "the collector did not take the host's 20000 lines"
  : >"$row/alerts/127.0.0.1.jsonl"
  st_loader
  st_reship_check "a collector's file emptied before it was loaded" web1 20000
}

all="texts output_unwritable disk_full tail_lost writer_never_arrived spool_full database_down database_refusing agent_killed collector_killed certificate_renewed certificate"
rs_rows "$all"
echo "store end to end: passed in $SECONDS s"
