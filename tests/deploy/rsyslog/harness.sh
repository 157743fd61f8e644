# The shipped rsyslog configurations on loopback, for the end-to-end rows, the
# soak and the benchmark: a CA and certificates, a collector and agents made
# from deploy/rsyslog with only this run's places, port and names changed,
# host processes appending real alerts through the alert log server, and
# what a reader downstream checks (every writer's seqs, no repeat beyond
# what is allowed). Sourced; set host, svc_conf, registry, compare, deploy
# and work first.

source "$(dirname "${BASH_SOURCE[0]}")/../../lib.sh"
# The places the shipped files name, as this build wrote them.
read_layout "$deploy/../layout.sh"

# rs_adapted FILE: fails at once when FILE, made for a row, still names a
# place of the layout outside its comments: its daemon would use the machine's own.
rs_adapted() {
  local key value
  for key in "${layout_keys[@]}"; do
    value=layout_$key value=${!value}
    [[ $value != /* ]] || ! grep -v '^[[:space:]]*#' "$1" | grep -qF -- "$value" || fail "$1 still names $key's $value"
  done
}

pids=()
# The pids of PIDS that are still this shell's own children: one that ended
# and was waited for may be another process's by now.
rs_ours() {
  local p live
  live=" $(jobs -p | tr '\n' ' ') "
  for p in "$@"; do [[ $live == *" $p "* ]] && echo "$p"; done
  return 0
}
rs_cleanup() {
  local p
  for p in $(rs_ours "${pids[@]}"); do kill -CONT "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  sleep 1
  for p in $(rs_ours "${pids[@]}"); do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
mounts=()
# What a failed row shows: the end of each daemon's and host's stderr.
fail_details() {
  local f
  for f in "${row:-}"/*.err; do [ -s "$f" ] && { echo "--- $f"; tail -n 5 "$f"; }; done
}

# Unprivileged collector where we can drop to someone (not the test
# database's user, nobody: the store's loader runs as another user in the
# collector's group, as the shipped units do); as another user, rsyslog cannot drop.
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work"  # the collector's user reaches its folders inside
  collector_user=daemon collector_group=$(id -gn daemon)
else
  collector_user= collector_group=
fi

# A CA, the collector, two permitted agents, one of the same CA whose name is
# not permitted, and one of another CA.
rs_certs() {
  local mk=$deploy/make-certs.sh
  step "the CA" bash "$mk" "$work/tls" ca
  for n in collector.test web1.hosts.test web2.hosts.test evil.example.org; do step "a certificate" bash "$mk" "$work/tls" cert $n; done
  step "another CA" bash "$mk" "$work/other" ca
  step "a certificate of another CA" bash "$mk" "$work/other" cert web3.hosts.test
}

# A row of its own: folders, a port, the collector's configuration.
rs_row() {
  row=$work/$1
  runners=()
  agent_log=()
  # A port no one listens on: suites side by side on one machine drew the
  # same one, and one's agents shipped into the other's collector.
  port=$(( 20000 + RANDOM % 20000 ))
  while [ -n "$(ss -Hltn "sport = :$port")" ]; do port=$(( 20000 + RANDOM % 20000 )); done
  mkdir -p "$row/logs" "$row/alerts" "$row/collector"
  [ -z "$collector_user" ] || chown "$collector_user:$collector_group" "$row/alerts" "$row/collector"
  sed -e "s|$layout_COLLECTOR_SPOOL|$row/collector|" -e "s|$layout_COLLECTOR_OUT|$row/alerts|" \
      -e "s|address=\"collector.example.net\"|address=\"127.0.0.1\"|" -e "s|port=\"$layout_RELP_PORT\"|port=\"$port\"|" \
      -e "s|$layout_COLLECTOR_ETC/tls/collector.example.net|$work/tls/collector.test|" \
      -e "s|$layout_COLLECTOR_ETC/tls/|$work/tls/|" -e 's|\*\.hosts\.example\.net|*.hosts.test|' \
      -e "s|privdrop.user.name=\"$layout_COLLECTOR_USER\"|${collector_user:+privdrop.user.name=\"$collector_user\"}|" \
      -e "s|privdrop.group.name=\"$layout_COLLECTOR_USER\"|${collector_group:+privdrop.group.name=\"$collector_group\"}|" \
      -e "s|action(type=\"omjournal\")|action(type=\"omfile\" file=\"$row/collector.err\")|" \
      "${collector_conf:-$deploy/collector.conf}" >"$row/collector.conf"
  # Its own messages: stderr's first few and the rate-limited rest in one file, which it writes as its user.
  : >"$row/collector.err"
  [ -z "$collector_user" ] || chown "$collector_user" "$row/collector.err"
  grep -q "$port" "$row/collector.conf" && ! grep -q example "$row/collector.conf" || fail "collector configuration not adapted"
  rs_adapted "$row/collector.conf"
}

# An agent NAME from address IP with certificate CERT (a path without .pem),
# following FILES; EXTRA is more sed for this agent.
# The log each agent follows (its pattern without the *), for alert-declare.
declare -A agent_log
rs_agent_conf() {
  local name=$1 ip=$2 cert=$3 files=$4 extra=${5:-}
  mkdir -p "$row/agent-$name"
  agent_log[$name]=${files%\*}
  sed -e "s|$layout_AGENT_SPOOL|$row/agent-$name|" -e "s|File=\"$layout_ALERTLOG_FILE\\*\\?\"|File=\"$files\"|" \
      -e "s|target=\"collector.example.net\"|target=\"127.0.0.1\" localClientIp=\"$ip\"|" -e "s|port=\"$layout_RELP_PORT\"|port=\"$port\"|" \
      -e "s|$layout_AGENT_ETC/tls/host|$cert|" -e "s|$layout_AGENT_ETC/tls/ca.pem|$(dirname "$cert")/ca.pem|" \
      -e 's|permittedPeer=\["collector.example.net"\]|permittedPeer=["collector.test"]|' -e "$extra" \
      "${agent_conf:-$deploy/agent.conf}" >"$row/agent-$name.conf"
  grep -q "$port" "$row/agent-$name.conf" && ! grep -q 'example\.net' "$row/agent-$name.conf" || fail "agent configuration not adapted"
  rs_adapted "$row/agent-$name.conf"
}

declare -A agent_pid
rs_collector() {
  rsyslogd -n -f "$row/collector.conf" -i "$row/collector.pid" 2>>"$row/collector.err" & collector_pid=$!; pids+=($!)
  # Listening, and it is ours that listens (another may have bound the port since it was drawn).
  local i holder
  for i in $(seq 1 600); do
    holder=$(ss -Hltnp "sport = :$port")
    [[ $holder != *"pid=$collector_pid,"* ]] || return 0
    kill -0 "$collector_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "the collector does not listen on port $port${holder:+; it is held by: $holder}"
}
rs_agent() { rsyslogd -n -f "$row/agent-$1.conf" -i "$row/agent-$1.pid" 2>>"$row/agent-$1.err" & agent_pid[$1]=$!; pids+=($!); }
# Stops a daemon with SIGNAL (TERM: as a service manager does) and waits for it to end.
rs_stop() { kill -"${2:-TERM}" "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# The collector's output folder on a filesystem of SIZE of its own; status 1
# where none can be mounted. rs_wait_full waits until it is full.
rs_small_output() {
  mount -t tmpfs -o "size=$1,mode=0755" tmpfs "$row/alerts" 2>/dev/null || return 1
  mounts+=("$row/alerts")
  [ -z "$collector_user" ] || chown "$collector_user:$collector_group" "$row/alerts"
}
rs_full() { [ "$(df --output=avail "$row/alerts" | tail -n 1)" -lt 64 ]; }
rs_wait_full() { wait_until 600 "the disk did not fill" rs_full; }

# COUNT alerts from PROCS host processes into the row's log (logsTAG/), in
# chunks of 1,000 with PAUSE seconds between; in the background (runners).
rs_alerts() {
  local count=$1 procs=$2 pause=${3:-0} tag=${4:-} p
  mkdir -p "$row/logs$tag"
  for p in $(seq 1 "$procs"); do
    ( for chunk in $(seq 0 $(( count / procs / 1000 - 1 ))); do
        awk -v p="$p" -v c="$chunk" 'BEGIN {
          for (i = 0; i < 1000; i++) {
            n = c * 1000 + i
            printf "{\"shortValue\":%d,\"longValue\":%d,\"firstText\":\"p%s-%d\",\"secondText\":\"site\",\"thirdText\":\"", n % 65536, n, p, n
            printf "%s\",\"textList\":[\"x\"]}\n", n == 500 ? longtext() : "" } }
          # One long alert in the first chunk of each host: 200,000 characters, well within the shipped 4m.
          function longtext(  s) { s = "0123456789"; while (length (s) < 200000) s = s s; return substr (s, 1, 200000) }'
        [ "$pause" = 0 ] || sleep "$pause"
      done | ALERTLOG_FILE="$row/logs$tag/alertlog.jsonl" COMSTANDIN_REGISTRY="$registry" \
        "$host" -q -t 2 -f "$svc_conf" - >"$row/runner$tag-$p.out" 2>"$row/runner$tag-$p.err" ) &
    runners+=($!)
  done
}
rs_wait_runners() {
  local p total=$1
  for p in "${runners[@]}"; do wait "$p" || fail "a host process failed"; done
  local delivered
  delivered=$(cat "$row"/runner*.out | awk '/^delivered:/ { n += $2 } END { print n + 0 }')
  [ "$delivered" -eq "$total" ] || fail "the hosts delivered $delivered of $total alerts"
}

rs_rotate() {
  # $1: nocreate (rename only, as shipped) or copytruncate
  [ -f "$row/logrotate.conf" ] || printf '%s {\n  rotate 1000\n  %s\n  nocompress\n  missingok\n}\n' \
    "$row/logs/alertlog.jsonl" "${1:-nocreate}" >"$row/logrotate.conf"
  logrotate -f -s "$row/logrotate.state" "$row/logrotate.conf" 2>>"$row/logrotate.err" || fail "logrotate"
}

collected() { cat "$row"/alerts/*.jsonl 2>/dev/null | wc -l; }
# The distinct alerts (writer and seq) the collector holds: where lines come
# twice, their count reaches the log's before every alert is there.
collected_alerts() { cat "$row"/alerts/*.jsonl 2>/dev/null | jq -Rr 'fromjson? | select(.seq) | "\(.writer) \(.seq)"' | sort -u | wc -l; }
# Waits until the collector holds at least COUNT lines (with "alerts": COUNT
# distinct alerts) and then takes no more for 2 s; DEADLINE seconds at most.
rs_settle() {
  local count=$1 deadline=$(( SECONDS + ${2:-60} )) last=-1 now
  while :; do
    if [ "${3:-}" = alerts ]; then now=$(collected_alerts); else now=$(collected); fi
    [ "$now" -ge "$count" ] && [ "$now" -eq "$last" ] && return 0
    [ $SECONDS -lt $deadline ] || return 1
    last=$now
    sleep 2
  done
}

# Runs the rows ROWS names (by default the list ALL), each timed.
rs_rows() {
  local r start
  for r in ${ROWS:-$1}; do
    start=$SECONDS
    "row_$r"
    echo "  ($r: $(( SECONDS - start )) s)"
  done
}

# The count NAME (missing, gaps, duplicates, alerts, invalid) in jsonl_compare's summary OUT.
summary() { sed -n "s/.*; $1: \([0-9]*\)[; ].*/\1/p" <<<"$2"; }

# What a reader sees in the collector's files (SENDER, default all): every
# alert of the row's logs once, no more than ALLOWED repeats; prints the
# row's line for the summary.
rs_check() {
  local what=$1 allowed=$2 expected=$3 out
  rs_settle "$expected" "${4:-60}" || true
  out=$("$compare" --duplicates "$allowed" --expect "$expected" "$row"/logs*/alertlog.jsonl* -- "$row"/alerts/${5:-*}.jsonl) \
    || { echo "$out"; fail "$what"; }
  echo "$what: ${out##*$'\n'}"
}
