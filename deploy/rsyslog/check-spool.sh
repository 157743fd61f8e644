#!/usr/bin/env bash
# Before the agent starts: its spool's filesystem must have room for the
# whole disk queue (queue.maxDiskSpace), beyond what the queue holds already,
# and the queue's files must be small beside that space.
# rsyslog 8.2302 stops shipping once its queue cannot write ("error dequeueing
# element"), and what it read meanwhile is lost (re-ship it: reship.sh). So a
# spool that cannot hold the queue refuses the start instead.
# Usage: check-spool.sh AGENT_CONF [BYTES]   (the agent's unit runs it)
#   BYTES: as it would be once that much more is written beside the queue
#   (reship.sh's file, before it writes it)
set -euo pipefail
conf=${1:?usage: check-spool.sh AGENT_CONF [BYTES]}
more=${2:-0}
[[ $more =~ ^[0-9]+$ ]] || { echo "check-spool.sh: BYTES is a number of bytes, not \"$more\"" >&2; exit 2; }
spool=$(sed -n 's/.*workDirectory="\([^"]*\)".*/\1/p' "$conf" | head -n 1)
limit=$(sed -n 's/.*queue.maxDiskSpace="\([^"]*\)".*/\1/p' "$conf" | head -n 1)
queue=$(sed -n 's/.*queue.filename="\([^"]*\)".*/\1/p' "$conf" | head -n 1)
file=$(sed -n 's/.*queue.maxFileSize="\([^"]*\)".*/\1/p' "$conf" | head -n 1)
[ -n "$spool" ] && [ -n "$limit" ] && [ -n "$queue" ] \
  || { echo "check-spool.sh: no workDirectory, queue.maxDiskSpace or queue.filename in $conf" >&2; exit 1; }
bytes() {
  local n=${1%[kKmMgG]} unit=${1##*[0-9]}
  case $unit in k|K) echo $(( n << 10 )) ;; m|M) echo $(( n << 20 )) ;; g|G) echo $(( n << 30 )) ;; *) echo "$n" ;; esac
}
[ -d "$spool" ] || { echo "check-spool.sh: the spool $spool does not exist" >&2; exit 1; }
need=$(bytes "$limit")
# A queue file is freed only once it is read to its end and the next one
# begun: one file as large as the whole space fills it with lines long sent,
# and 8.2302 then stops shipping (seen with 64m files in 32m).
if [ -n "$file" ] && [ $(( $(bytes "$file") * 4 )) -gt "$need" ]; then
  echo "check-spool.sh: queue.maxFileSize ($file) must be a quarter of queue.maxDiskSpace ($limit) or less, in $conf" >&2
  exit 1
fi
free=$(( $(df --output=avail -B1 "$spool" | tail -n 1) - more ))
# What the queue holds already counts as its room.
held=$(( $(find "$spool" -maxdepth 1 -name "$queue.*" -type f -printf "%s\n" | awk "{ n += \$1 } END { print n + 0 }") ))
if [ $(( free + held )) -lt "$need" ]; then
  echo "check-spool.sh: $spool has $(( (free + held) >> 20 )) MiB for a queue of up to $(( need >> 20 )) MiB (queue.maxDiskSpace in $conf): free space there or lower maxDiskSpace" >&2
  exit 1
fi
echo "check-spool.sh: $spool has room for the queue ($(( need >> 20 )) MiB)"
