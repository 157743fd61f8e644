#!/usr/bin/env bash
# The shipped rsyslog configurations end to end on loopback, with TLS: what a
# hostile sender tries, and the ways an operator's day loses lines (rotations
# quick or while the agent is stopped or behind, restarts and kills of either
# side, the collector's hang and its full disk). Each row has folders, a port
# and daemons of its own, real host processes appending through the alert log
# server, and ends with what a reader downstream checks: every writer's seqs
# complete, repeats only as many as the row allows. ROWS picks rows by name.
# Usage: e2e.sh TOLM_HOST SVC_CONF REGISTRY JSONL_COMPARE DEPLOY_DIR
set -euo pipefail
host=$1 svc_conf=$2 registry=$3 compare=$4 deploy=$5
work=$(mktemp -d)
echo "rsyslog end to end: work folder $work"
. "$(dirname "$0")/harness.sh"
trap rs_cleanup EXIT
command -v logrotate >/dev/null || fail "logrotate not found (Debian: apt-get install logrotate)"
rs_certs
window=8192  # the agents' RELP window: what a reconnect may send again

# Strangers and forgers. Only agents with a permitted certificate of the CA
# get in; a permitted one that forges HOSTNAME still writes only into the
# file of its own address.
row_security() {
  rs_row security
  rs_collector
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  # A plain client (the documented opt-out, on a collector that did not opt
  # out), another CA's certificate, and a name the collector does not permit.
  local refused="plain:127.0.0.3:$work/tls/web1.hosts.test other-ca:127.0.0.4:$work/other/web3.hosts.test
                 not-permitted:127.0.0.5:$work/tls/evil.example.org" r name ip cert
  for r in $refused; do
    IFS=: read -r name ip cert <<<"$r"
    mkdir -p "$row/$name"
    printf '{"refused":"%s","n":%d}\n' "$name" 1 "$name" 2 "$name" 3 >"$row/$name/lines.jsonl"
    rs_agent_conf "$name" "$ip" "$cert" "$row/$name/*.jsonl" "$([ "$name" = plain ] && echo '/tls/d')"
    rs_agent "$name"
  done
  # A forger with a permitted certificate, its own template naming any host.
  mkdir -p "$row/forger" "$row/agent-forger"
  local names=("../x" "../../../../../../$row/escaped" "/$row/absolute.jsonl" "a b" "-" "" "web1.hosts.test" "127.0.0.1")
  local n i=0
  for n in "${names[@]}"; do printf '{"forged":"%s","writer":"00000000000f0f0f","seq":%d}\n' "$n" $(( ++i )); done >"$row/forger/lines.jsonl"
  cat >"$row/agent-forger.conf" <<EOF
global(workDirectory="$row/agent-forger")
module(load="imfile" mode="inotify")
module(load="omrelp")
template(name="forged" type="list") {
  constant(value="<134>1 2026-12-21T00:00:00Z ") property(name="\$.host") constant(value=" alertlog - - - ")
  property(name="msg") constant(value="\n")
}
input(type="imfile" File="$row/forger/lines.jsonl" Tag="x" ruleset="forge")
ruleset(name="forge") {
  set \$.host = re_extract(\$msg, "\"forged\":\"([^\"]*)\"", 0, 1, "");
  action(type="omrelp" target="127.0.0.1" localClientIp="127.0.0.2" port="$port" template="forged" tls="on"
         tls.caCert="$work/tls/ca.pem" tls.myCert="$work/tls/web2.hosts.test.pem" tls.myPrivKey="$work/tls/web2.hosts.test.key"
         tls.authMode="name" tls.permittedPeer=["collector.test"] action.resumeRetryCount="-1" action.resumeInterval="1")
}
EOF
  rs_agent forger
  rs_alerts 20000 2
  rs_wait_runners 20000
  rs_check "a stream beside strangers and forgers" 0 20000 60 127.0.0.1

  [ "$(cd "$row/alerts" && ls | tr '\n' ' ')" = "127.0.0.1.jsonl 127.0.0.2.jsonl " ] \
    || fail "the collector wrote other files: $(ls "$row/alerts")"
  # Every forged line, whole, in the forger's own file (a space in HOSTNAME
  # shifts the header's fields into the message: still the forger's file).
  local forged
  forged=$(grep -c '"forged"' "$row/alerts/127.0.0.2.jsonl" || true)
  [ "$forged" -eq ${#names[@]} ] || fail "$forged of ${#names[@]} forged lines in the forger's file"
  ! grep -q forged "$row/alerts/127.0.0.1.jsonl" || fail "a forged line in another sender's file"
  [ ! -e "$row/x.jsonl" ] && [ ! -e "$row/x" ] && [ ! -e "$row/escaped" ] && [ ! -e "$row/escaped.jsonl" ] \
    && [ ! -e "$row/absolute.jsonl" ] || fail "a forged name was written outside the output folder"
  for r in $refused; do
    IFS=: read -r name ip cert <<<"$r"
    ! grep -rq "\"refused\":\"$name\"" "$row/alerts" || fail "the collector took lines from $name"
    # It tried, and the collector turned it away in the handshake.
    kill -0 "${agent_pid[$name]}" 2>/dev/null || fail "the $name agent did not run"
    grep -q "clt $ip/" "$row/collector.err" || fail "the collector never saw the $name agent ($ip)"
  done
  if [ -n "$collector_user" ]; then
    [ "$(ps -o user= -p "$collector_pid")" = "$collector_user" ] || fail "the collector runs as $(ps -o user= -p "$collector_pid")"
    [ "$(stat -c %U "$row/alerts/127.0.0.1.jsonl")" = "$collector_user" ] || fail "the collector's files are not its user's"
    echo "strangers and forgers: refused, or kept in their own file; the collector runs as $collector_user"
  else
    echo "strangers and forgers: refused, or kept in their own file (not root: the privilege drop was not tried)"
  fi
}

# Rotations a tenth of a second apart of the agent's polling of old: each file is read to its end.
row_quick_rotations() {
  rs_row quick-rotations
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.03
  local k
  for k in $(seq 1 10); do sleep 0.3; rs_rotate; done
  rs_wait_runners 100000
  # Each file read to its end: none missing. On a loaded machine the agent
  # sends some again (a file it lost track of between its look and its open,
  # unconfirmed batches; 6,144 to 15,934 seen), which the store keeps once:
  # repeats are allowed up to two RELP windows, as after a reconnect.
  rs_check "logrotate x10, 0.3 s apart" $(( 2 * window )) 100000
}

# A burst faster than the agent ships, rotated three times: the rotated files wait to be read.
row_burst() {
  rs_row burst
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 300000 2
  local k
  for k in 1 2 3; do sleep 0.5; rs_rotate; done
  rs_wait_runners 300000
  rs_check "a burst of 300,000 with 3 rotations" 0 300000
}

# Rotated twice while the agent is stopped: at its start it finishes the renamed files.
row_agent_stopped() {
  rs_row agent-stopped
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.05
  sleep 1.5
  rs_stop "${agent_pid[web1]}"
  rs_rotate; sleep 0.5; rs_rotate
  sleep 1
  rs_agent web1
  rs_wait_runners 100000
  rs_check "rotated twice while the agent was stopped" 0 100000
}

# The collector away while more arrives than the agent's queue holds, three
# rotations meanwhile: the agent stops reading, the files are the buffer.
row_queue_full() {
  rs_row queue-full
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*" \
    's|queue.size="200000"|queue.size="5000"|'
  rs_agent web1
  rs_alerts 300000 2 0.01
  local k
  for k in 1 2 3; do sleep 0.7; rs_rotate; done
  rs_wait_runners 300000
  rs_collector
  rs_check "the collector away past the agent's queue, 3 rotations" 0 300000
}

# The collector stopped and started, then killed and started, mid-stream.
row_collector_restarts() {
  rs_row collector-restarts
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 200000 2 0.05
  sleep 1.5; rs_stop "$collector_pid"; sleep 2; rs_collector
  sleep 2; rs_stop "$collector_pid" KILL; sleep 2; rs_collector
  rs_wait_runners 200000
  rs_check "the collector restarted, then killed" $(( 2 * window )) 200000
}

# The collector hangs for 30 s; 5 s into it the agent is restarted, as a
# service manager would (TERM, wait): the stop waits for the confirmations.
row_collector_hang() {
  rs_row collector-hang
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.05
  sleep 1.5
  kill -STOP "$collector_pid"
  local hung=$SECONDS
  sleep 5
  kill -TERM "${agent_pid[web1]}"
  sleep $(( 30 - (SECONDS - hung) ))
  kill -CONT "$collector_pid"
  wait "${agent_pid[web1]}" 2>/dev/null || true
  rs_agent web1
  rs_wait_runners 100000
  rs_check "the agent restarted 5 s into a 30 s collector hang" "$window" 100000
}

# The agent killed: it starts again from its last saved position, and its
# disk queue sends again what it holds. What it had sent but not had
# confirmed (at most a window) rsyslog has already taken out of the queue, so
# a kill can lose that much: every such loss must show as a gap. Now and
# then the restarted agent reads the files again from their start, as if no
# position had been saved (59,392 repeats in one run): every line once more.
# And imfile may join the part of a line it had read at the kill to the rest
# of an older line it reads again: one repeat whose text differs from its
# alert's first, true copy, which a reader keeping first copies never sees.
row_agent_killed() {
  rs_row agent-killed
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.05
  sleep 2
  rs_stop "${agent_pid[web1]}" KILL
  rs_agent web1
  rs_wait_runners 100000
  rs_settle 100000 60 || true
  local out missing gaps repeats altered
  out=$("$compare" --duplicates 100000 --altered 1 "$row"/logs/alertlog.jsonl* -- "$row"/alerts/*.jsonl) || true
  missing=$(summary missing "$out")
  gaps=$(summary gaps "$out")
  repeats=$(summary duplicates "$out")
  altered=$(summary 'altered repeats' "$out")
  # Again: what was sent but not confirmed and the batch imfile had not yet saved.
  [ "${missing:-1}" -le "$window" ] && [ "${missing:-1}" -eq "${gaps:-0}" ] && [ "${repeats:-1}" -le 100000 ] \
    && [ "${altered:-2}" -le 1 ] && grep -q '; invalid: 0; not sent: 0;' <<<"$out" \
    || { echo "$out"; fail "the agent killed and started"; }
  echo "the agent killed and started: $(grep '^local lines' <<<"$out")"
}

# The collector's output disk full for 20 s. rsyslog 8.2302's file action
# takes ENOSPC as the line's own failure, not as a reason to suspend: each
# line is dropped ("message lost"), and neither retries nor action.errorfile
# keep it. What can be done: each loss said, line by line, in the collector's
# log, seen as a gap by a reader, the lines still in the hosts' logs, and
# delivery going on as soon as there is space.
row_disk_full() {
  rs_row disk-full
  rs_small_output 1m || { echo "the collector's disk full: not tried (a small filesystem cannot be mounted here)"; return 0; }
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs*/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.02
  rs_wait_full
  sleep 20
  mount -o remount,size=256m "$row/alerts"
  rs_wait_runners 100000
  rs_settle 1 60 || true
  local out said missing before
  out=$("$compare" "$row"/logs*/alertlog.jsonl* -- "$row"/alerts/*.jsonl) || true
  said=$(grep -c 'message lost' "$row/collector.err" || true)
  missing=$(summary missing "$out")
  grep -q 'No space left on device' "$row/collector.err" || fail "the collector did not say its disk is full"
  # Each lost line is said, up to the rate limit of the collector's own messages.
  [ "$said" -ge 1 ] && [ "$said" -le "${missing:-0}" ] || { echo "$out"; fail "$missing alerts lost on the full disk, $said said"; }
  # With space again, everything new arrives.
  before=$(collected)
  rs_alerts 20000 2 0 b
  rs_wait_runners 120000
  rs_settle $(( before + 20000 )) 60 || true
  # The line cut by the full disk is not ended: the first line after it
  # splices onto it, and its alert shows as a gap of its writer's. Only the
  # new writers count here: those of the full disk may have lost lines in
  # the middle as well as at their end (said above), which are gaps too.
  out=$("$compare" --local-writers "$row"/logsb/alertlog.jsonl -- "$row"/alerts/*.jsonl) || true
  missing=$(summary missing "$out")
  grep -q '; missing: [01]; gaps: [01]; writers with gaps: [01]; duplicates: 0 (allowed 0); invalid: [01];' <<<"$out" \
    && [ "$missing" -eq "$(summary gaps "$out")" ] \
    || { echo "$out"; fail "alerts lost after the disk had space again"; }
  echo "the collector's disk full for 20 s (unavoidable, said): $said of 100000 lost, each said; of 20000 after it, $(summary missing "$out") in the spliced line"
}

# Four agents at full speed, 1,000,000 alerts, the collector killed and started.
row_four_agents() {
  rs_row four-agents
  rs_collector
  local k
  for k in 1 2 3 4; do
    rs_agent_conf "a$k" "127.0.0.$k" "$work/tls/web1.hosts.test" "$row/logs$k/alertlog.jsonl*"
    rs_agent "a$k"
    rs_alerts 250000 1 0.005 "$k"
  done
  sleep 3; rs_stop "$collector_pid" KILL; sleep 2; rs_collector
  rs_wait_runners 1000000
  rs_check "four agents, 1,000,000 alerts, the collector killed" $(( 4 * window )) 1000000 180
}

# copytruncate copies and then empties the file while the server appends:
# lines written in between are lost. It cannot be made safe; a reader sees
# the gaps in the writers' seqs.
row_copytruncate() {
  rs_row copytruncate
  rs_agent_conf web1 127.0.0.1 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_agent web1
  rs_collector
  rs_alerts 100000 2 0.03
  local k
  for k in 1 2 3; do sleep 0.7; rs_rotate copytruncate; done
  rs_wait_runners 100000
  # Until the agent has sent every alert the logs hold, counted by writer and
  # seq: its repeats would make a count of lines reach the logs' before the
  # last alerts are sent (seen as a writer's tail missing with no gap); less,
  # if the truncation lost its place: then the deadline.
  rs_settle "$(cat "$row"/logs/alertlog.jsonl* | jq -Rr 'fromjson? | "\(.writer) \(.seq)"' | sort -u | wc -l)" 60 alerts || true
  local out
  out=$("$compare" --expect 100000 "$row"/logs*/alertlog.jsonl* -- "$row"/alerts/*.jsonl) || true
  echo "copytruncate x3 (unsafe, shown): $(grep '^local lines' <<<"$out")"
  local alerts gaps invalid
  alerts=$(summary alerts "$out")
  gaps=$(summary gaps "$out")
  invalid=$(summary invalid "$out")
  [ "${alerts:-0}" -eq 100000 ] || [ "${gaps:-0}" -gt 0 ] || [ "${invalid:-0}" -gt 0 ] \
    || fail "copytruncate lost alerts that no gap shows"
}

# 20 sessions of a permitted peer that send frames and close without reading
# the answers: each answer it cannot send is an error of the collector's, and
# its own log grows by no more than the rate limit lets through; alerts still
# come in meanwhile.
row_unread_answers() {
  rs_row unread_answers
  rs_agent_conf web1 127.0.0.2 "$work/tls/web1.hosts.test" "$row/logs/alertlog.jsonl*"
  rs_collector
  rs_agent web1
  awk 'BEGIN { d = "relp_version=0\nrelp_software=flood\ncommands=syslog"; printf "1 open %d %s\n", length (d), d
               for (i = 2; i <= 20001; i++) { m = "<13>Dec 25 00:00:00 h t: {\"flood\":" i "}"; printf "%d syslog %d %s\n", i, length (m), m } }' \
    >"$row/frames"
  sleep 1
  local start=$SECONDS s clients=() before
  before=$(wc -l <"$row/collector.err")
  rs_alerts 20000 1 0.05
  for s in $(seq 1 20); do
    timeout 30 openssl s_client -quiet -no_ign_eof -connect "127.0.0.1:$port" -cert "$work/tls/web2.hosts.test.pem" \
      -key "$work/tls/web2.hosts.test.key" -CAfile "$work/tls/ca.pem" <"$row/frames" >/dev/null 2>&1 & clients+=($!)
  done
  for s in "${clients[@]}"; do wait "$s" || true; done
  rs_wait_runners 20000
  sleep 2
  local grew=$(( $(wc -l <"$row/collector.err") - before )) seconds=$(( SECONDS - start ))
  # 200 in each 5 s window the flood touched, and the limiter's own "messages lost" line in each.
  local bound=$(( (seconds / 5 + 2) * 201 + 5 ))
  grep -q 'session broken' "$row/collector.err" || fail "the flood did not reach the collector"
  [ "$grew" -le "$bound" ] || fail "the collector's log grew $grew lines in $seconds s (at most $bound)"
  rs_check "20 sessions closing unread: the collector's log grew $grew lines in $seconds s; alerts meanwhile" 0 20000 60 127.0.0.2
}

all="security quick_rotations burst agent_stopped queue_full collector_restarts collector_hang agent_killed disk_full copytruncate unread_answers"
rs_rows "$all"
echo "rsyslog end to end: passed in $SECONDS s"
