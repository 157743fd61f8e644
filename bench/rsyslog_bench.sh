#!/usr/bin/env bash
# How fast alerts travel from the hosts' logs to the collector and into the
# store on loopback, side by side in one run: the hosts' own write rate; the
# shipped configurations against 1.1.0's (bench/rsyslog/1.1.0) with 1 and
# with 4 agents, to the last byte in the collector's files; the store fed by
# alert-loader, alone over the collected files and live behind 4 agents
# (to the last alert committed); reship.sh sending a log again; and the
# collector's rsyslog feeding the store itself through omprog (store_omprog),
# on smaller logs (a 100th and a 10th of ALERTS, one agent); beside them the
# hosts' own alert-loader --log straight into the store over TLS, from 1, 4
# and 200 hosts (200 through pgbouncer), with the host's CPU for its loader
# beside its agent's and an idle loader's. The logs are written first (by
# real host processes through the alert log server).
# Every run is then checked as a reader would (no alert lost or repeated).
# Usage: rsyslog_bench.sh BUILD_DIR [ALERTS]   (default 1,000,000, split over the agents)
set -euo pipefail
build=$(cd "${1:?usage: rsyslog_bench.sh BUILD_DIR [ALERTS]}" && pwd)
total=${2:-1000000}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
host=$build/bin/tolm-host svc_conf=$source_dir/svc.conf registry=$build/comstandin.reg
compare=$build/bin/jsonl_compare deploy=$build/deploy/rsyslog
loader=$build/bin/alert-loader pg_cluster=$source_dir/tests/store/pg_cluster.sh schema=$build/deploy/store/schema.sql
[ -x "$host" ] && [ -x "$compare" ] || { echo "build $build first (tolm-host, jsonl_compare)" >&2; exit 2; }
[ $(( total % 4000 )) -eq 0 ] || { echo "ALERTS must be a multiple of 4,000" >&2; exit 2; }
work=$(mktemp -d)
. "$source_dir/tests/deploy/rsyslog/harness.sh"
# The collector as the test database's user: its omprog (store_omprog)
# reaches the database's socket, which is closed to others.
[ -z "$collector_user" ] || collector_user=nobody collector_group=$(id -gn nobody)
trap rs_cleanup EXIT
rs_certs

# The alerts, once for each number of agents: agent k follows logs-N/k/.
declare -A rate
for agents in 1 4; do
  start=$(date +%s.%N)
  for k in $(seq 1 $agents); do
    row=$work/logs-$agents/$k runners=()
    rs_alerts $(( total / agents )) 1
    rs_wait_runners $(( total / agents ))
  done
  [ $agents -eq 1 ] && rate[write]=$(echo "$total / ($(date +%s.%N) - $start)" | bc)
done
printf '%-26s %7d alerts/s\n' "one host writing its log" "${rate[write]}"
# The many hosts' logs: up to 200 hosts, each a whole number of thousands.
many=200
while [ $(( total % (many * 1000) )) -ne 0 ]; do many=$(( many - 1 )); done
if [ -x "$loader" ]; then
  for k in $(seq 1 $many); do
    row=$work/logs-many/$k runners=()
    rs_alerts $(( total / many )) 1
    rs_wait_runners $(( total / many ))
  done
fi
# Smaller logs for the omprog feeds, which take far fewer alerts a second.
omprog_direct=$(( total / 100 / 1000 * 1000 )) omprog_queued=$(( total / 10 / 1000 * 1000 ))
[ $omprog_direct -ge 1000 ] || omprog_direct=1000
[ $omprog_queued -ge 1000 ] || omprog_queued=1000
if [ -x "$loader" ]; then
  for n in $omprog_direct $omprog_queued; do
    row=$work/logs-omprog-$n runners=()
    [ -d "$row" ] || { rs_alerts $n 1; rs_wait_runners $n; }
  done
fi

bytes() { local n=0 f; for f in "$row"/alerts/*.jsonl; do [ -e "$f" ] && n=$(( n + $(stat -c %s "$f") )); done; echo $n; }
for config in 1.1.0 shipped; do
  # 1.1.0 polled its one file; the shipped agent follows the rotated ones too.
  if [ $config = shipped ]; then agent_conf= collector_conf= star='*'; else
    agent_conf=$source_dir/bench/rsyslog/1.1.0/agent.conf collector_conf=$source_dir/bench/rsyslog/1.1.0/collector.conf star=; fi
  for agents in 1 4; do
    logs=$work/logs-$agents
    rs_row "run-$config-$agents"
    want=$(cat "$logs"/*/logs/alertlog.jsonl | wc -c)
    rs_collector
    sleep 1
    start=$(date +%s.%N)
    for k in $(seq 1 $agents); do
      rs_agent_conf "a$k" "127.0.0.$k" "$work/tls/web1.hosts.test" "$logs/$k/logs/alertlog.jsonl$star"
      rs_agent "a$k"
    done
    until [ "$(bytes)" -ge "$want" ]; do sleep 0.1; done
    end=$(date +%s.%N)
    rate[$config-$agents]=$(echo "$total / ($end - $start)" | bc)
    for k in $(seq 1 $agents); do rs_stop "${agent_pid[a$k]}"; done
    rs_stop "$collector_pid"
    "$compare" --expect "$total" "$logs"/*/logs/alertlog.jsonl -- "$row"/alerts/*.jsonl >"$row/check.txt" \
      || { cat "$row/check.txt"; fail "$config with $agents agent(s) lost or repeated alerts"; }
    printf '%-8s %d agent(s): %7d alerts/s\n' $config $agents "${rate[$config-$agents]}"
  done
done
for agents in 1 4; do
  printf 'shipped / 1.1.0 with %d agent(s): %s\n' $agents "$(echo "scale=1; ${rate[shipped-$agents]} / ${rate[1.1.0-$agents]}" | bc)"
done

# The store. alert-loader alone over what the 4 agents delivered, then live
# behind them, then reship.sh sending one agent's log again (every alert of it
# already stored: the whole path runs, the store adds nothing).
[ -x "$loader" ] || { echo "no alert-loader in $build: the store is not measured"; exit 0; }
# The store also listens for hosts, over TLS, as store.test.
bash "$deploy/make-certs.sh" "$work/tls" cert store.test >/dev/null
admin=$(bash "$pg_cluster" start "$work/db" "$schema" "$work/tls" store.test) || fail "the bench's PostgreSQL did not start"
bouncer=$source_dir/tests/store/pgbouncer.sh
trap 'bash "$bouncer" stop "$work/bouncer"; bash "$pg_cluster" stop "$work/db" >/dev/null 2>&1 || true; rs_cleanup' EXIT
as_loader=${admin% user=*}" user=loader"
stored() { psql -X -At -c "SELECT count(*) FROM alerts" "$admin"; }
empty_store() { psql -X -q -c "TRUNCATE alerts, rejected_lines, loader_files, loader_problems, writer_senders, alert_conflicts" "$admin"; }
# The CPU seconds the processes PIDS have used (utime and stime).
cpu() {
  local pid ticks=0
  for pid; do ticks=$(( ticks + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }') )); done
  echo "scale=2; $ticks / $(getconf CLK_TCK)" | bc
}
timed_store() {  # until the store holds $1 alerts; sets elapsed. Fails after 60 s without one more.
  local start end now last=-1 still=$SECONDS
  start=$(date +%s.%N)
  until now=$(stored); [ "$now" -ge "$1" ]; do
    [ "$now" -eq "$last" ] || { last=$now still=$SECONDS; }
    [ $(( SECONDS - still )) -lt 60 ] || fail "the store stopped at $now of $1 alerts (KEEP=1 keeps $row)"
    sleep 0.1
  done
  end=$(date +%s.%N)
  elapsed=$(echo "$end - $start" | bc)
}
for batch in 1000 10000 100000; do  # 10,000 ships
  empty_store
  start=$(date +%s.%N)
  "$loader" --once --batch $batch --db "$as_loader" "$work/run-shipped-4/alerts" || fail "alert-loader"
  rate[loader-$batch]=$(echo "$total / ($(date +%s.%N) - $start)" | bc)
  [ "$(stored)" -eq "$total" ] || fail "alert-loader stored $(stored) of $total"
  printf '%-26s %7d alerts/s\n' "alert-loader, files, $batch" "${rate[loader-$batch]}"
done

empty_store
logs=$work/logs-4
rs_row "store-4"
rs_collector
"$loader" --db "$as_loader" --poll 50 "$row/alerts" 2>>"$row/loader.err" & loader_pid=$! pids+=($!)
sleep 1
start=$(date +%s.%N)
for k in 1 2 3 4; do
  rs_agent_conf "a$k" "127.0.0.$k" "$work/tls/web1.hosts.test" "$logs/$k/logs/alertlog.jsonl*"
  rs_agent "a$k"
done
timed_store "$total"
rate[store-4]=$(echo "$total / $elapsed" | bc)
agents_cpu=$(cpu "${agent_pid[a1]}" "${agent_pid[a2]}" "${agent_pid[a3]}" "${agent_pid[a4]}")
printf '%-26s %7d alerts/s\n' "4 agents into the store" "${rate[store-4]}"

# reship.sh on agent a1, its whole log again: from the command to the last byte at the collector.
want=$(( $(bytes) + $(cat "$logs"/1/logs/alertlog.jsonl | wc -c) ))
start=$(date +%s.%N)
bash "$deploy/reship.sh" --spool "$row/agent-a1" "$logs"/1/logs/alertlog.jsonl >/dev/null
until [ "$(bytes)" -ge "$want" ]; do sleep 0.1; done
rate[reship]=$(echo "($total / 4) / ($(date +%s.%N) - $start)" | bc)
[ "$(stored)" -eq "$total" ] || fail "the store holds $(stored) after the re-ship, not $total"
printf '%-26s %7d alerts/s\n' "reship.sh, one agent" "${rate[reship]}"
# omprog, the collector's rsyslog writing to the store through a program of
# ours, confirming each line over RELP only once the program has committed
# it: in the collector's thread (Direct, one line a transaction), and behind
# a queue of 2,000 in batches of 500 (which confirms once queued). One agent.
omprog=$build/bin/store_omprog
for k in 1 2 3 4; do rs_stop "${agent_pid[a$k]}"; done
rs_stop "$collector_pid"
rs_stop "$loader_pid"
for leg in direct queued; do
  [ -x "$omprog" ] || break
  n=$([ $leg = direct ] && echo $omprog_direct || echo $omprog_queued)
  if [ $leg = direct ]; then queue=; else queue='queue.type="LinkedList" queue.size="2000" queue.dequeueBatchSize="500"'; fi
  empty_store
  collector_conf=$work/omprog-$leg.conf
  # libpq's URI form: rsyslog splits the program's arguments at spaces.
  pgport=${admin#*port=} pgport=${pgport%% *}
  awk -v bin="$omprog" -v db="postgresql://loader@/alerts?host=$work/db&port=$pgport" -v queue="$queue" '
    /^ruleset\(name="alerts"/ {
      print "module(load=\"omprog\")"
      print "template(name=\"senderLine\" type=\"string\" string=\"%fromhost-ip% %msg%\\n\")"
      print "ruleset(name=\"alerts\" queue.type=\"Direct\") {"
      print "  action(type=\"omprog\" binary=\"" bin " " db "\" template=\"senderLine\""
      print "         confirmMessages=\"on\" useTransactions=\"on\" " queue
      print "         action.resumeRetryCount=\"-1\" action.resumeInterval=\"1\")"
      print "}"
      skip = 1; next }
    skip && /^}/ { skip = 0; next }
    !skip' "$deploy/collector.conf" >"$collector_conf"
  rs_row "omprog-$leg"
  collector_conf=
  rs_collector
  sleep 1
  rs_agent_conf a1 127.0.0.1 "$work/tls/web1.hosts.test" "$work/logs-omprog-$n/logs/alertlog.jsonl*"
  rs_agent a1
  timed_store "$n"
  rate[omprog-$leg]=$(echo "$n / $elapsed" | bc)
  rs_stop "${agent_pid[a1]}"
  rs_stop "$collector_pid"
  [ "$(stored)" -eq "$n" ] || fail "omprog ($leg) stored $(stored) of $n"
  printf '%-26s %7d alerts/s (%d alerts)\n' "omprog, $leg" "${rate[omprog-$leg]}" "$n"
done
printf 'store / file collector with 4 agents: %s\n' "$(echo "scale=2; ${rate[store-4]} / ${rate[shipped-4]}" | bc)"

# Straight from the hosts: each host's own alert-loader --log, with its
# certificate, to the last alert committed: 1 and 4 hosts (the agents'
# logs) to PostgreSQL itself, the many through pgbouncer, as deploy/README
# sets hundreds up. Each must leave every alert once, as its host's.
host_db() {  # PORT NAME
  echo "host=store.test hostaddr=127.0.0.1 port=$1 dbname=alerts user=$2 sslmode=verify-full" \
       "sslrootcert=$work/tls/ca.pem sslcert=$work/tls/$2.pem sslkey=$work/tls/$2.key"
}
# Each host a certificate and a role of that name.
host_names=$(printf 'd%d.hosts.test\n' 1 2 3 4; printf 'h%03d.hosts.test\n' $(seq 1 $many))
xargs -P "$(nproc)" -I{} bash "$deploy/make-certs.sh" "$work/tls" cert {} <<<"$host_names" >/dev/null || fail "the hosts' certificates"
sed 's/.*/CREATE ROLE "&" LOGIN IN ROLE alert_host;/' <<<"$host_names" | psql -X -q -v ON_ERROR_STOP=1 "$admin" >/dev/null
pg_port=${admin#*port=} pg_port=${pg_port%% *}
bouncer_port=$(bash "$bouncer" start "$work/bouncer" "$admin" "$work/tls" "$many" 10) || fail "pgbouncer did not start"
direct() {  # LEG HOSTS PORT NAME-FORMAT: one loader for each host's log, logs-LEG/K/
  local leg=$1 hosts=$2 port=$3 format=$4 k
  empty_store
  loaders=()
  for k in $(seq 1 "$hosts"); do
    "$loader" --poll 50 --db "$(host_db "$port" "$(printf "$format" $k)")" --log "$work/logs-$leg/$k/logs/alertlog.jsonl" \
      2>>"$work/direct-$leg.err" & loaders+=($!) pids+=($!)
  done
  timed_store "$total"
  rate[direct-$leg]=$(echo "$total / $elapsed" | bc)
  host_cpu[$leg]=$(cpu "${loaders[@]}")
  [ "$(psql -X -At -c "SELECT count (DISTINCT (writer, seq)), count (DISTINCT sender) FROM alerts" "$admin")" = "$total|$hosts" ] \
    || fail "$hosts hosts straight into the store: $(psql -X -At -c "SELECT count (*), count (DISTINCT sender) FROM alerts" "$admin")"
  [ "$(psql -X -At -c "SELECT (SELECT count (*) FROM alert_conflicts) + (SELECT count (*) FROM rejected_lines)" "$admin")" = 0 ] \
    || fail "$hosts hosts straight into the store: conflicts or rejected lines"
  printf '%-26s %7d alerts/s\n' "$hosts host(s) straight in" "${rate[direct-$leg]}"
}
declare -A host_cpu
direct 1 1 "$pg_port" d%d.hosts.test
for pid in "${loaders[@]}"; do rs_stop "$pid"; done
# Idle, as the host's unit runs it: everything loaded, its log unchanged.
idle=${IDLE:-30}
"$loader" --db "$(host_db "$pg_port" d1.hosts.test)" --log "$work/logs-1/1/logs/alertlog.jsonl" 2>>"$work/idle.err" & idle_pid=$! pids+=($!)
sleep 3
backend=$(psql -X -At -c "SELECT pid FROM pg_stat_activity WHERE usename = 'd1.hosts.test'" "$admin")
[ -n "$backend" ] || fail "the idle loader has no connection"
before=$(cpu "$idle_pid") backend_before=$(cpu "$backend")
sleep "$idle"
idle_load=$(echo "scale=3; 100 * ($(cpu "$idle_pid") - $before) / $idle" | bc)
idle_backend=$(echo "scale=3; 100 * ($(cpu "$backend") - $backend_before) / $idle" | bc)
rs_stop "$idle_pid"
printf 'an idle host loader:       %s %% of a core (its backend %s %%), over %d s\n' "$idle_load" "$idle_backend" "$idle"
direct 4 4 "$pg_port" d%d.hosts.test
for pid in "${loaders[@]}"; do rs_stop "$pid"; done
direct many "$many" "$bouncer_port" h%03d.hosts.test
for pid in "${loaders[@]}"; do rs_stop "$pid"; done
for leg in 1 4 many; do
  printf 'straight in / rsyslog path (4 agents), %s host(s): %s\n' "${leg/many/$many}" "$(echo "scale=2; ${rate[direct-$leg]} / ${rate[store-4]}" | bc)"
done
# The hosts' CPU for the same million alerts: their loaders', their agents'.
printf 'host CPU, 4 hosts: loaders %s s, agents %s s (%s us and %s us an alert)\n' "${host_cpu[4]}" "$agents_cpu" \
  "$(echo "1000000 * ${host_cpu[4]} / $total" | bc)" "$(echo "1000000 * $agents_cpu / $total" | bc)"
