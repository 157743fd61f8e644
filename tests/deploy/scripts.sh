#!/usr/bin/env bash
# The shipped scripts beside the agents, each case what an operator gives
# them: reship.sh's bounds and its spool file, check-spool.sh's sums, and
# make-certs.sh's arguments and what its certificates say.
# Usage: deploy_scripts.sh DEPLOY_RSYSLOG_DIR   (the scripts as built)
set -euo pipefail
deploy=$(realpath "$1")
source "$(dirname "$0")/../lib.sh"
work=$(mktemp -d)
mounted=
trap '[ -z "$mounted" ] || umount "$mounted"; rm -rf "$work"' EXIT

# ---- reship.sh ---------------------------------------------------------
reship=$deploy/reship.sh
w1=1111111111111111 w2=2222222222222222
line() { printf '{"time":"%s","shortValue":1,"longValue":1,"firstText":"f","secondText":"s","thirdText":"t","listText":"l","writer":"%s","seq":%s}\n' "$@"; }
{
  line 2026-12-25T07:59:59.999Z $w1 1
  line 2026-12-25T08:00:00.000Z $w1 2
  line 2026-12-25T08:00:00.001Z $w1 3
  line 2026-12-25T09:00:00.000Z $w2 1
  echo '{"time":"2026-12-25T09:00:01.000Z","writer":"'$w2'","se'   # torn
} >"$work/alertlog.jsonl"
# args | the seqs sent again, as writer/seq
cases=(
  "|$w1/1 $w1/2 $w1/3 $w2/1"
  "--since 2026-12-25T08:00:00.000Z|$w1/2 $w1/3 $w2/1"
  "--since 2026-12-25T08|$w1/2 $w1/3 $w2/1"
  "--since 2026-12-25T09:00:00.000Z|$w2/1"
  "--writer $w1|$w1/1 $w1/2 $w1/3"
  "--writer $w1 --from-seq 2|$w1/2 $w1/3"
  "--writer $w1 --from-seq 3|$w1/3"
  "--writer $w1 --from-seq 4|"
)
for c in "${cases[@]}"; do
  args=${c%%|*} expected=${c#*|}
  rm -rf "$work/spool"
  # shellcheck disable=SC2086
  bash "$reship" $args --spool "$work/spool" "$work/alertlog.jsonl" >/dev/null || fail "reship.sh $args"
  if [ -z "$expected" ]; then  # nothing asked for is there: no file to send
    [ -z "$(ls -A "$work/spool/reship" 2>/dev/null)" ] || fail "reship.sh $args left $(ls "$work/spool/reship")"
    continue
  fi
  got=$(cat "$work/spool/reship/"*.jsonl | jq -r '"\(.writer)/\(.seq)"' | tr '\n' ' ')
  [ "$got" = "$expected " ] || fail "reship.sh $args sent '$got', not '$expected'"
  [ -z "$(ls "$work/spool/reship/" | grep -v '\.jsonl$')" ] || fail "reship.sh $args left $(ls "$work/spool/reship/")"
done
# Refused: no log (standard input is no log), a writer of another shape, a seq that is no number.
for args in "" "--writer 111111111111111g $work/alertlog.jsonl" "--writer 11111111 $work/alertlog.jsonl" \
            "--from-seq x $work/alertlog.jsonl" "--since" "--since yesterday $work/alertlog.jsonl" \
            "--since 25/12/2026 $work/alertlog.jsonl" "--since 2026-12-25T08:00:00.000ZZ $work/alertlog.jsonl" \
            "--from-seq 2 $work/alertlog.jsonl"; do
  # shellcheck disable=SC2086
  status=0; bash "$reship" --spool "$work/spool" $args </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || fail "reship.sh $args: exit $status, not 2"
done
# A failed run leaves nothing, half-written or whole: a folder is no log jq can read.
rm -rf "$work/spool"
status=0; bash "$reship" --spool "$work/spool" "$work" >/dev/null 2>&1 || status=$?
[ "$status" != 0 ] || fail "reship.sh of a folder passed"
[ -z "$(ls -A "$work/spool/reship")" ] || fail "a failed reship.sh left $(ls -A "$work/spool/reship")"
# What would leave the agent's queue no room is refused, and nothing queued.
printf 'module(load="imfile")\nglobal(workDirectory="%s")\naction(type="omrelp" queue.filename="q" queue.maxDiskSpace="%s")\n' \
  "$work/spool" 1000000g >"$work/agent.conf"
said=$(bash "$reship" --spool "$work/spool" --agent-conf "$work/agent.conf" "$work/alertlog.jsonl" 2>&1) && fail "reship.sh queued lines into a full spool"
[[ $said == "reship.sh: 4 line(s), "*" KiB, not queued: with them "*"for a queue of up to"* ]] || fail "reship.sh said: $said"
[ -z "$(ls -A "$work/spool/reship")" ] || fail "a refused reship.sh left $(ls -A "$work/spool/reship")"
sed -i 's/1000000g/1k/' "$work/agent.conf"
bash "$reship" --spool "$work/spool" --agent-conf "$work/agent.conf" "$work/alertlog.jsonl" >/dev/null \
  || fail "reship.sh refused a spool with room"

# The agent follows reship/*.jsonl: nothing appears under such a name
# before it is whole.
rm -rf "$work/spool"
mkfifo "$work/slow.jsonl"
bash "$reship" --spool "$work/spool" "$work/slow.jsonl" >/dev/null &
reshipping=$!
exec 3>"$work/slow.jsonl"
line 2026-12-25T10:00:00.000Z $w1 9 >&3
sleep 0.5
[ -z "$(ls "$work/spool/reship/"*.jsonl 2>/dev/null)" ] || fail "reship.sh wrote under the name the agent follows before it was done"
exec 3>&-
wait "$reshipping" || fail "reship.sh from a FIFO"
[ "$(cat "$work/spool/reship/"*.jsonl | jq -r .seq)" = 9 ] || fail "reship.sh did not send what it read"
# --clean: a file the agent has read to its end goes, and an empty one (of
# which the agent keeps no position); one it has not read to its end stays.
rm -rf "$work/spool"; mkdir -p "$work/spool/reship"
: >"$work/spool/reship/empty.jsonl"
line 2026-12-25T10:00:00.000Z $w1 1 >"$work/spool/reship/done.jsonl"
line 2026-12-25T10:00:00.000Z $w1 2 >"$work/spool/reship/part.jsonl"
size=$(stat -c %s "$work/spool/reship/done.jsonl")
printf '{"filename":"%s","curr_offs":%s}' "$work/spool/reship/done.jsonl" "$size" >"$work/spool/imfile-state:1"
printf '{"filename":"%s","curr_offs":%s}' "$work/spool/reship/part.jsonl" $(( size - 1 )) >"$work/spool/imfile-state:2"
said=$(bash "$reship" --clean --spool "$work/spool")
[ ! -e "$work/spool/reship/done.jsonl" ] || fail "reship.sh --clean kept a file read to its end: $said"
[ ! -e "$work/spool/reship/empty.jsonl" ] || fail "reship.sh --clean kept an empty file: $said"
[ -e "$work/spool/reship/part.jsonl" ] || fail "reship.sh --clean removed a file not read to its end: $said"
echo "reship.sh: bounds, refusals, whole files only, --clean"

# ---- check-spool.sh --------------------------------------------------------
check=$deploy/check-spool.sh
spool=$work/spool-fs
mkdir -p "$spool"
if mount -t tmpfs -o size=8m tmpfs "$spool" 2>/dev/null; then
  mounted=$spool
  conf() { printf 'queue.type="LinkedList" workDirectory="%s" queue.filename="alerts" queue.maxDiskSpace="%s" %s\n' "$spool" "$1" "${2:-}" >"$work/agent.conf"; }
  checks() { bash "$check" "$work/agent.conf" >/dev/null 2>&1; }
  avail=$(( $(df --output=avail -B1 "$spool" | tail -n 1) ))
  conf "$(( avail >> 10 ))k"; checks || fail "check-spool.sh refused a queue exactly as large as the free space"
  conf "$(( (avail >> 10) + 1 ))k"; ! checks || fail "check-spool.sh let a queue larger than the free space start"
  # What the queue holds already is its own room; other files are not.
  head -c $(( 2 << 20 )) /dev/zero >"$spool/alerts.00000001"
  conf "$(( avail >> 10 ))k"; checks || fail "check-spool.sh did not count the queue's own files as its room"
  mv "$spool/alerts.00000001" "$spool/other.00000001"
  ! checks || fail "check-spool.sh counted another's file as the queue's"
  rm -f "$spool/other.00000001"
  conf 8m 'queue.maxFileSize="2m"'; checks || fail "check-spool.sh refused files a quarter of the space"
  conf 8m 'queue.maxFileSize="3m"'; ! checks || fail "check-spool.sh took files larger than a quarter of the space"
  # BYTES more beside the queue: what reship.sh asks before it writes them.
  conf "$(( avail >> 10 ))k"
  bash "$check" "$work/agent.conf" 1024 >/dev/null 2>&1 && fail "check-spool.sh let a queue start without room for BYTES more"
  bash "$check" "$work/agent.conf" x >/dev/null 2>&1 && fail "check-spool.sh took BYTES that are no number"
  # reship.sh writes nothing into a spool its file would leave too small:
  # 3 MiB of lines where 2.5 MiB are free. Written first, the file would
  # fill what the live agent needs (here: the write itself would fail).
  head -c $(( 5632 << 10 )) /dev/zero >"$spool/other.00000001"
  big=$work/big.jsonl
  for s in $(seq 1 3000); do printf '{"time":"2026-12-25T10:00:00.000Z","firstText":"%01000d","writer":"%s","seq":%d}\n' 0 $w1 "$s"; done >"$big"
  printf 'workDirectory="%s" queue.filename="alerts" queue.maxDiskSpace="1m"\n' "$spool" >"$work/agent.conf"
  said=$(bash "$reship" --spool "$spool" --agent-conf "$work/agent.conf" "$big" 2>&1) \
    && fail "reship.sh queued 3 MiB where 2.5 MiB are free"
  [[ $said == "reship.sh: 3000 line(s), 3"*" KiB, not queued: with them "*"for a queue of up to 1 MiB"* ]] \
    || fail "reship.sh did not refuse before writing: $said"
  [ -z "$(ls -A "$spool/reship" 2>/dev/null)" ] || fail "a refused reship.sh left $(ls -A "$spool/reship")"
  rm -f "$spool/other.00000001"
  printf 'queue.filename="alerts" queue.maxDiskSpace="1m"\n' >"$work/agent.conf"
  ! checks || fail "check-spool.sh passed a configuration without a spool"
  echo "check-spool.sh: the free space and the queue's own files against maxDiskSpace, the file size, no spool"
else
  echo "check-spool.sh: not tried here (no tmpfs of a known size can be mounted)"
fi

# ---- make-certs.sh ---------------------------------------------------------
mk=$deploy/make-certs.sh
dir=$work/tls
bash "$mk" "$dir" ca >/dev/null || fail "make-certs.sh ca"
bash "$mk" "$dir" cert web1.hosts.test >/dev/null || fail "make-certs.sh cert"
# The name the other side's permittedPeer lists is in the certificate's subjectAltName.
openssl x509 -in "$dir/web1.hosts.test.pem" -noout -ext subjectAltName | grep -q "DNS:web1.hosts.test" \
  || fail "the certificate has no subjectAltName DNS:web1.hosts.test"
# Nothing in the folder but the certificates is readable by others.
open=$(find "$dir" -type f ! -name '*.pem' -perm /077 -printf '%f ')
[ -z "$open" ] || fail "readable by others: $open"
for args in "$dir ca extra" "$dir cert web2.hosts.test 30 extra" "$dir cert web2.hosts.test 0" \
            "$dir cert web2.hosts.test -5" "$dir cert ../web2" "$dir"; do
  # shellcheck disable=SC2086
  status=0; bash "$mk" $args >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || fail "make-certs.sh $args: exit $status, not 2"
done
[ ! -e "$dir/web2.hosts.test.key" ] || fail "a refused call made a key"
echo "make-certs.sh: subjectAltName, nothing open to others, bad arguments refused"
