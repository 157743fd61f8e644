#!/usr/bin/env bash
# Before the agent starts: its spool's filesystem must have room for the
# whole disk queue (queue.maxDiskSpace), beyond what the queue holds already.
# rsyslog 8.2302 stops shipping once its queue cannot write ("error dequeueing
# element"), and what it read meanwhile is lost (re-ship it: reship.sh). So a
# spool that cannot hold the queue refuses the start instead.
# Usage: check-spool.sh AGENT_CONF     (rsyslog-alertlog.service runs it)
set -euo pipefail
conf=${1:?usage: check-spool.sh AGENT_CONF}
spool=$(sed -n 's/.*workDirectory="\([^"]*\)".*/\1/p' "$conf" | head -n 1)
limit=$(sed -n 's/.*queue.maxDiskSpace="\([^"]*\)".*/\1/p' "$conf" | head -n 1)
[ -n "$spool" ] && [ -n "$limit" ] || { echo "check-spool.sh: no workDirectory or queue.maxDiskSpace in $conf" >&2; exit 1; }
bytes() {
  local n=${1%[kKmMgG]} unit=${1##*[0-9]}
  case $unit in k|K) echo $(( n << 10 )) ;; m|M) echo $(( n << 20 )) ;; g|G) echo $(( n << 30 )) ;; *) echo "$n" ;; esac
}
[ -d "$spool" ] || { echo "check-spool.sh: the spool $spool does not exist" >&2; exit 1; }
need=$(bytes "$limit")
free=$(( $(df --output=avail -B1 "$spool" | tail -n 1) ))
held=$(( $(du -sb "$spool" | cut -f1) ))
if [ $(( free + held )) -lt "$need" ]; then
  echo "check-spool.sh: $spool has $(( (free + held) >> 20 )) MiB for a queue of up to $(( need >> 20 )) MiB (queue.maxDiskSpace in $conf): free space there or lower maxDiskSpace" >&2
  exit 1
fi
echo "check-spool.sh: $spool has room for the queue ($(( need >> 20 )) MiB)"
