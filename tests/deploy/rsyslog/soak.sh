#!/usr/bin/env bash
# The rsyslog rows for longer: ROUNDS rounds (default 5) of every row of
# e2e.sh and of four agents shipping 1,000,000 alerts while the collector is
# killed, each round in its own folders. Stops at the first row that loses an
# alert or repeats more than it may.
# Usage: soak.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: soak.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
export PATH=/usr/sbin:/sbin:$PATH
rows="security quick_rotations burst agent_stopped queue_full collector_restarts collector_hang agent_killed
      disk_full copytruncate four_agents"
for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds"
  ROWS=$rows bash "$here/e2e.sh" "$build/bin/tolm-host" "$here/../../svc.conf" "$build/comstandin.reg" \
    "$build/bin/jsonl_compare" "$build/deploy/rsyslog" 2>/dev/null
done
echo "soak: $rounds rounds passed in $SECONDS s"
