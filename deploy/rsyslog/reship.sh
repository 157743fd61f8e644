#!/usr/bin/env bash
# Sends a host's alert log again to the collector, through this machine's
# agent, to close what the store's writer_gaps view shows missing: after the
# agent's spool was lost or full, a certificate was mended, the collector's
# disk was full or the collector or the database was restored. The store keeps
# each alert once, so what it holds already adds nothing: sending too much is
# safe, sending too little leaves the gap.
#
#   reship.sh [--since TIME] [--writer W [--from-seq N]] [--spool DIR] LOG...
#   reship.sh --clean [--spool DIR]
#
# LOG: the alert log and its rotated files (/var/log/tolm/alertlog.jsonl*).
# --since TIME: only lines stamped TIME or later, in the lines' own form
# (2026-12-25T08:00:00.000Z, or a prefix of it: 2026-12-25T08). --writer W,
# --from-seq N: only that writer's lines, from seq N on. The lines go, byte for
# byte, into a file in DIR/reship (default /var/spool/rsyslog-alertlog), which
# agent.conf follows; --clean removes those the agent has read to their end.
set -euo pipefail
spool=/var/spool/rsyslog-alertlog since= writer= from=1 clean=
usage() { echo "reship.sh: $1" >&2; grep '^#   reship.sh' "$0" | sed 's/^#   /usage: /' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --since) [ $# -ge 2 ] || usage "--since needs a time"; since=$2; shift 2 ;;
    --writer) [ $# -ge 2 ] && [[ $2 =~ ^[0-9a-f]{16}$ ]] || usage "--writer takes 16 hex digits"; writer=$2; shift 2 ;;
    --from-seq) [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || usage "--from-seq takes a number"; from=$2; shift 2 ;;
    --spool) [ $# -ge 2 ] || usage "--spool needs a folder"; spool=$2; shift 2 ;;
    --clean) clean=1; shift ;;
    --) shift; break ;;
    -*) usage "unknown option $1" ;;
    *) break ;;
  esac
done
command -v jq >/dev/null || { echo "reship.sh: jq is needed (Debian: apt-get install jq)" >&2; exit 1; }
out=$spool/reship

if [ -n "$clean" ]; then
  # imfile's state files (in the spool) say how far each file has been read.
  n=0
  for f in "$out"/*.jsonl; do
    [ -e "$f" ] || continue
    size=$(stat -c %s "$f")
    if cat "$spool"/imfile-state:* 2>/dev/null | jq -e --arg f "$f" --argjson s "$size" \
         'select(.filename == $f and .curr_offs >= $s)' >/dev/null; then
      rm -f "$f"; n=$((n + 1))
    fi
  done
  echo "reship.sh: $n file(s) read by the agent removed; $(ls "$out"/*.jsonl 2>/dev/null | wc -l) still to be read"
  exit 0
fi
[ $# -gt 0 ] || usage "which log?"
for f in "$@"; do [ -r "$f" ] || { echo "reship.sh: cannot read $f" >&2; exit 1; }; done
mkdir -p "$out"
name=$out/reship-$(date -u +%Y%m%dT%H%M%SZ)-$$
# Each line as it is, when it is an alert line of the asked ones; a torn or
# partial line is passed over. Written under a name the agent does not
# follow, then renamed: the agent reads only whole files.
jq -Rr --arg since "$since" --arg writer "$writer" --argjson from "$from" '
  select((fromjson? // null) as $a
         | $a | type == "object" and (.writer | type) == "string" and (.seq | type) == "number"
         and .time >= $since and ($writer == "" or (.writer == $writer and .seq >= $from)))' "$@" >"$name.part"
lines=$(wc -l <"$name.part")
mv "$name.part" "$name.jsonl"
echo "reship.sh: $lines line(s) to send again in $name.jsonl"
