#!/usr/bin/env bash
# How fast alerts travel from the hosts' logs to the collector on loopback:
# the shipped configurations against 1.1.0's (bench/rsyslog/1.1.0), with 1
# and with 4 agents, side by side in one run. The logs are written first (by
# real host processes through the alert log server), so only the shipping is
# timed: from the agents' start to the last byte in the collector's files.
# Every run is then checked as a reader would (no alert lost or repeated).
# Usage: rsyslog_bench.sh BUILD_DIR [ALERTS]   (default 1,000,000, split over the agents)
set -euo pipefail
build=$(cd "${1:?usage: rsyslog_bench.sh BUILD_DIR [ALERTS]}" && pwd)
total=${2:-1000000}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
host=$build/bin/tolm-host svc_conf=$source_dir/svc.conf registry=$build/comstandin.reg
compare=$build/bin/jsonl_compare deploy=$source_dir/deploy/rsyslog
[ -x "$host" ] && [ -x "$compare" ] || { echo "build $build first (tolm-host, jsonl_compare)" >&2; exit 2; }
[ $(( total % 4000 )) -eq 0 ] || { echo "ALERTS must be a multiple of 4,000" >&2; exit 2; }
work=$(mktemp -d)
. "$source_dir/tests/rsyslog/harness.sh"
trap rs_cleanup EXIT
rs_certs

# The alerts, once for each number of agents: agent k follows logs-N/k/.
for agents in 1 4; do
  for k in $(seq 1 $agents); do
    row=$work/logs-$agents/$k runners=()
    rs_alerts $(( total / agents )) 1
    rs_wait_runners $(( total / agents ))
  done
done

bytes() { local n=0 f; for f in "$row"/alerts/*.jsonl; do [ -e "$f" ] && n=$(( n + $(stat -c %s "$f") )); done; echo $n; }
declare -A rate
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
