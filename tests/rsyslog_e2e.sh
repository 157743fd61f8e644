#!/usr/bin/env bash
# The shipped rsyslog configurations end to end on 127.0.0.1: two host
# processes deliver 100,000 alerts into one alert log, which is rotated once
# during the run; an rsyslog agent follows it and forwards over RELP to an
# rsyslog collector, which starts after the agent and is stopped for a few
# seconds during the run; then the agent is restarted. At the end the collector
# holds every line unchanged, and the duplicates that RELP gives after a
# reconnect are counted.
# Usage: rsyslog_e2e.sh TOLM_HOST SVC_CONF REGISTRY JSONL_COMPARE DEPLOY_DIR
set -euo pipefail
echo "rsyslog end to end: work folder ${work:=$(mktemp -d)}"
host=$1 svc_conf=$2 registry=$3 compare=$4 deploy=$5
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in "$work"/*.err; do echo "--- $f"; tail -n 5 "$f"; done; exit 1; }

port=$(( 20000 + RANDOM % 20000 ))
mkdir -p "$work/agent" "$work/collector" "$work/alerts" "$work/logs"
# The shipped files with this run's places and port; nothing else changes.
sed -e "s|/var/spool/rsyslog-alertlog|$work/agent|" -e "s|/var/log/tolm/alertlog|$work/logs/alertlog|" \
    -e "s|collector.example.net|127.0.0.1|" -e "s|port=\"2514\"|port=\"$port\"|" "$deploy/agent.conf" >"$work/agent.conf"
sed -e "s|/var/spool/rsyslog-collector|$work/collector|" -e "s|/var/log/alerts|$work/alerts|" \
    -e "s|port=\"2514\"|port=\"$port\"|" "$deploy/collector.conf" >"$work/collector.conf"
grep -q "$port" "$work/agent.conf" && grep -q "$port" "$work/collector.conf" || fail "configurations not adapted"

collected() { cat "$work"/alerts/*.jsonl 2>/dev/null | sort -u | wc -l || true; }
collector() { rsyslogd -n -f "$work/collector.conf" -i "$work/collector.pid" 2>>"$work/collector.err" & collector_pid=$!; pids+=($!); }
# The agent first: its first lines wait for a collector that is not there yet.
agent() { rsyslogd -n -f "$work/agent.conf" -i "$work/agent.pid" 2>>"$work/agent.err" & agent_pid=$!; pids+=($!); }
agent

# Alerts in chunks, so that the run lasts long enough to rotate and to lose the collector in.
alerts() {
  for chunk in $(seq 0 49); do
    # One long alert in each host's first chunk: 200,000 characters fit the shipped 256k limit.
    awk -v p="$1" -v c="$chunk" 'BEGIN {
      long = "0123456789"; while (length (long) < 200000) long = long long; long = substr (long, 1, 200000)
      for (i = 0; i < 1000; i++) {
        n = c * 1000 + i
        printf "{\"shortValue\":%d,\"longValue\":%d,\"firstText\":\"p%s-%d\",\"secondText\":\"site\",\"thirdText\":\"", n % 65536, n, p, n
        printf "%s\",\"textList\":[\"x\"]}\n", n == 500 ? long : "" } }'
    sleep 0.1
  done
}
runners=()
for p in 1 2; do
  ( alerts $p | ALERTLOG_FILE="$work/logs/alertlog.jsonl" COMSTANDIN_REGISTRY="$registry" \
      "$host" -q -t 2 -f "$svc_conf" - >"$work/runner$p.out" 2>"$work/runner$p.err" ) &
  runners+=($!)
done

sleep 1.5
mv "$work/logs/alertlog.jsonl" "$work/logs/alertlog-1.jsonl"   # rotation: the server makes a new file
collector
# The collector goes away mid-stream and comes back.
until [ "$(collected)" -ge 10000 ]; do [ $SECONDS -lt 60 ] || fail "nothing collected within a minute"; sleep 0.2; done
kill "$collector_pid"
wait "$collector_pid" 2>/dev/null || true
sleep 3
collector
# And the agent is stopped and started again: what it had read waits on disk.
until [ "$(collected)" -ge 40000 ]; do [ $SECONDS -lt 120 ] || fail "the collector took nothing after its restart"; sleep 0.2; done
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
agent
for p in "${runners[@]}"; do wait "$p" || fail "a runner failed"; done
grep -qx "delivered:   50000" "$work/runner1.out" && grep -qx "delivered:   50000" "$work/runner2.out" \
  || fail "runners did not deliver 50,000 alerts each"
[ "$(cat "$work"/logs/alertlog*.jsonl | wc -l)" -eq 100000 ] || fail "the local logs do not hold 100,000 lines"

# Everything the hosts logged must reach the collector; wait for it, with a deadline.
deadline=$(( SECONDS + ${DEADLINE:-240} ))
while :; do
  got=$(collected)
  [ "$got" -ge 100000 ] && break
  [ $SECONDS -lt $deadline ] || { "$compare" "$work"/logs/alertlog*.jsonl -- "$work"/alerts/*.jsonl || true; fail "only $got of 100000 lines collected in time"; }
  sleep 1
done
sleep 2   # stragglers and duplicates
ls "$work/alerts"
"$compare" "$work"/logs/alertlog*.jsonl -- "$work"/alerts/*.jsonl || fail "collected lines differ from the local logs"
echo "rsyslog end to end: passed in $SECONDS s"
