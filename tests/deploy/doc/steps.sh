#!/usr/bin/env bash
# deploy/README's Linux command blocks, in the throwaway root deploy_doc.sh
# made: each run as printed (host-move takes the host's address), in an
# operator's order, and then what the operator wants checked: the packages
# the README names are all it takes; alerts from two host users reach the
# store through the agent and the collector; both logs rotate with the
# shipped logrotate files and lose nothing; a re-ship closes a gap; the
# host moves to a loader of its own, straight and through pgbouncer; an
# upgrade to these sources rebuilt as 1.3.0 touches nothing outside its
# release, with a host running across it and the loaders restarted; the
# purge and the uninstall leave only what the README says stays.
# Usage: steps.sh packages|steps   (the first with the machine's network)
set -euo pipefail
phase=$1
cd /doc-test
source tests/lib.sh
source tests/doc_blocks.sh
source ./layout.sh
doc=/doc-test/README.md
hostgroup=tolm
fail_details() { tail -n 20 /run/unit-standin/*.log 2>/dev/null || true; }

# run_block NAME: the block as printed, from root's home; its failure fails the test.
run_block() {
  doc_block "$doc" "$1" >"/doc-test/$1.sh"
  (cd /root && bash -e "/doc-test/$1.sh") >"/doc-test/$1.out" 2>&1 \
    || { tail -n 20 "/doc-test/$1.out"; fail "the README's block $1, as printed"; }
  ! grep -q "could not change directory" "/doc-test/$1.out" || { cat "/doc-test/$1.out"; fail "the README's block $1 runs a tool where it cannot go back"; }
  echo "$1" >>/doc-test/ran
}
# psql_as USER SQL: one value, as a user of the machine (peer login).
psql_as() { runuser -u "$1" -- psql -d "$STORE_DB" -XAtc "$2"; }
# wait_for WHAT COMMAND EXPECTED: up to 60 s for the command to print EXPECTED.
wait_for() {
  local got
  for _ in $(seq 1 120); do got=$(eval "$2" 2>/dev/null || true); [ "$got" = "$3" ] && return 0; sleep 0.5; done
  fail "$1: $got, not $3"
}
# host USER: the site's host, as USER of the hosts' group, with the environment the
# README gives it, delivers the 36 example alerts.
host() {
  local out
  out=$(cd /tmp && setpriv --reuid="$1" --regid="$hostgroup" --init-groups \
          env -i LD_LIBRARY_PATH="$PREFIX/lib" ALERTLOG_FILE="$ALERTLOG_FILE" \
          /doc-test/host/bin/tolm-host -q -f "$PREFIX/share/COMEventHandler/svc.conf" /doc-test/alerts.jsonl 2>&1) \
    || { echo "$out"; fail "the host as $1"; }
  grep -qx "delivered:   36" <<<"$out" || { echo "$out"; fail "the host as $1 did not deliver the 36 alerts"; }
}
stored() { psql_as postgres "SELECT count(*) FROM alerts"; }
missing() { psql_as postgres "SELECT coalesce(sum(missing), 0) FROM writers"; }

if [ "$phase" = packages ]; then
  tar -xzf /root/COMEventHandler-"$VERSION"-Linux-runtime.tar.gz -O --wildcards '*/share/COMEventHandler/README.md' >"$doc"
  : >/doc-test/ran
  # Every block is marked, and those not run are these (why: in the README).
  unmarked=$(doc_blocks "$doc" | awk '$2 == "unmarked" { print "line " $1 }')
  [ -z "$unmarked" ] || fail "blocks with no doc-test mark: $unmarked"
  not_run=$(doc_blocks "$doc" | awk '$2 == "not-run" { print $3 }' | tr '\n' ' ')
  [ "$not_run" = "build-from-source registry-line example-line " ] || fail "the blocks not run are now: $not_run"
  # The package lists, as an installed machine has them; then what the
  # README installs, and the site's host's own libraries (ACE).
  step "apt-get update" apt-get update
  run_block rsyslog-packages
  run_block store-packages
  run_block log-packages
  run_block pgbouncer-packages
  # shellcheck disable=SC2086
  step "the host's libraries ($HOST_PACKAGES)" apt-get install --no-install-recommends $HOST_PACKAGES
  exit 0
fi

# The package, and the hosts' log folder.
run_block linux-install
[ "$(readlink "$PREFIX")" = "$PREFIX-$VERSION" ] || fail "$PREFIX is not a link to the release"
[ "$(doc_block "$doc" registry-line)" = "$(grep -v '^#' "$PREFIX/etc/comstandin.reg")" ] \
  || fail "the README's registry line is not the package's"
run_block linux-host-users
run_block linux-log-folder
[ "$(stat -c %a:%U:%G "$ALERTLOG_DIR")" = "2775:root:$hostgroup" ] || fail "the log folder: $(stat -c %a:%U:%G "$ALERTLOG_DIR")"

# Collection and the store.
run_block certificates
run_block collector
run_block agent
# The host's own files, by the name it gives itself.
cmp -s "$AGENT_ETC/tls/host.pem" /root/alert-ca/web1.hosts.example.net.pem || fail "the agent took another certificate than web1's"
pg_cluster=$(pg_lsclusters -h | awk 'NR == 1 { print $1, $2 }')
[ -n "$pg_cluster" ] || fail "no PostgreSQL cluster: the postgresql package makes one"
# shellcheck disable=SC2086
step "PostgreSQL started, as its package does" pg_ctlcluster $pg_cluster start
run_block store
run_block store-reader-user
run_block store-reader
run_block store-keep
[ "$(psql_as postgres "SELECT keep FROM alerts_kept")" = "90 days" ] || fail "store-keep: alerts are not kept 90 days"

# Two host users share the log; their alerts reach the store.
host tolm1
[ "$(stat -c %a:%G "$ALERTLOG_FILE")" = "664:$hostgroup" ] || fail "the log: $(stat -c %a:%G "$ALERTLOG_FILE")"
host tolm2
wait_for "alerts in the store" stored 72
# The declaration timer's next run (the stand-in's is DECLARE_EVERY s away):
# the host and both its writers in the store, nothing missing.
step "the declaration timer's next run" systemctl start "$DECLARE_UNIT.service"
wait_for "the host's declaration" "psql_as postgres \"SELECT writers || ' ' || silent || ' ' || missing FROM hosts\"" "2 false 0"
example=$(doc_block "$doc" example-line | jq -c keys_unsorted)
[ "$(head -n 1 "$ALERTLOG_FILE" | jq -c keys_unsorted)" = "$example" ] || fail "the README's example line has other keys"
run_block read-log
[ "$(grep -c '"time"' /doc-test/read-log.out)" -ge 72 ] || fail "read-log shows not every alert"
run_block read-collected
[ "$(wc -l </doc-test/read-collected.out)" -eq 72 ] || fail "read-collected: $(wc -l </doc-test/read-collected.out) alerts, not 72"
doc_block "$doc" store-read >/doc-test/store-read.sql
runuser -u alice -- psql -d "$STORE_DB" -X -v ON_ERROR_STOP=1 -f /doc-test/store-read.sql >/doc-test/store-read.out 2>&1 \
  || { cat /doc-test/store-read.out; fail "the README's queries, as alice"; }
echo store-read >>/doc-test/ran

# Both logs rotate with the shipped files, and nothing is lost.
step "the host's log rotated" logrotate -f "$LOGROTATE_FILE"
[ -f "$ALERTLOG_FILE.1" ] && [ ! -e "$ALERTLOG_FILE" ] || fail "logrotate did not rename the log"
host tolm2
step "the collector's files rotated" logrotate -f "$COLLECTOR_LOGROTATE_FILE"
ls "$COLLECTOR_OUT"/*.jsonl.1 >/dev/null || fail "logrotate did not rename the collector's file"
host tolm1
wait_for "alerts in the store after the rotations" stored 144
ls "$COLLECTOR_OUT"/*.jsonl >/dev/null || fail "the collector made no new file after the rotation"
wait_for "alerts missing" missing 0

# A loss at the collector, closed by re-shipping.
psql_as postgres "DELETE FROM alerts WHERE seq BETWEEN 10 AND 14 AND writer = (SELECT min(writer) FROM alerts)" >/dev/null
[ "$(missing)" = 5 ] || fail "the store does not show the 5 alerts taken away: $(missing)"
run_block reship
wait_for "alerts missing after re-shipping" missing 0
wait_for "alerts in the store after re-shipping" stored 144
run_block reship-clean
left=$(ls "$AGENT_SPOOL/reship" 2>/dev/null)
[ -z "$left" ] || { cat /doc-test/reship-clean.out; ls -la "$AGENT_SPOOL"; cat "$AGENT_SPOOL"/imfile-state:* 2>/dev/null; fail "reship.sh --clean left $left"; }

# The host moves to a loader of its own, straight into the store over TLS:
# what its agent shipped is a repeat, what it writes next is stored as the
# host's certificate names it, and through pgbouncer too.
run_block store-hosts
run_block store-host-role
run_block host-stop-agent
address=$(psql_as postgres "SELECT DISTINCT sender FROM writer_senders")
[ "$(wc -l <<<"$address")" = 1 ] || fail "the host's alerts came from more than one address: $address"
doc_block "$doc" host-move | sed "s/10\.0\.0\.7/$address/" >/doc-test/host-move.sh
(cd /root && bash -e /doc-test/host-move.sh) >/doc-test/host-move.out 2>&1 \
  || { cat /doc-test/host-move.out; fail "the README's block host-move, with the host's address $address"; }
echo host-move >>/doc-test/ran
run_block host-loader
web1=web1.hosts.example.net
from_web1() { psql_as postgres "SELECT count (*) FROM alerts WHERE sender = '$web1'"; }
wait_for "the host's loader" "psql_as postgres \"SELECT count (*) FROM loader_files WHERE sender = '$web1'\"" 2
conflicts() { psql_as postgres "SELECT count (*) FROM alert_conflicts"; }
host tolm1
wait_for "alerts the host's loader stored" from_web1 36
[ "$(conflicts)" = 0 ] || fail "the moved host's lines are conflicts: $(conflicts)"
wait_for "alerts in the store, the host straight in" stored 180
run_block pgbouncer
run_block pgbouncer-host
systemctl stop "$HOST_LOADER_UNIT"
host tolm2
( set -a; . "$HOST_LOADER_ETC/loader.env"; PGPORT=6432
  exec env PGDATABASE="$STORE_DB" PGSSLMODE=verify-full PGSSLROOTCERT="$HOST_LOADER_ETC/ca.pem" \
    PGSSLCERT="$HOST_LOADER_ETC/host.pem" PGSSLKEY="$HOST_LOADER_ETC/host.key" \
    "$PREFIX/bin/alert-loader" --once --log "$ALERTLOG_FILE" ) >/doc-test/through-pgbouncer.out 2>&1 \
  || { cat /doc-test/through-pgbouncer.out /var/log/postgresql/pgbouncer.log; fail "the host's loader through pgbouncer"; }
[ "$(from_web1)" = 72 ] || fail "through pgbouncer: $(from_web1) of the host's 72 alerts"
[ "$(conflicts)" = 0 ] || fail "conflicts through pgbouncer: $(conflicts)"
systemctl start "$HOST_LOADER_UNIT"

# An upgrade to the next release (these sources rebuilt as 1.3.0) changes
# nothing but its release and the link; a host running across it keeps its
# release, the loaders restarted run the new one, and after the old release
# goes a new host runs on the new one.
version_of() { grep -ao 'COMEventHandler [0-9.]*' "$1/lib/libCOMEventHandler.so" | head -n 1; }
# The runner hands its input on in batches of 256 lines: a batch a step.
awk 'BEGIN { for (n = 1; n <= 256; n++)
  printf "{\"shortValue\":%d,\"longValue\":%d,\"firstText\":\"running host %d\",\"secondText\":\"s\",\"thirdText\":\"t\",\"textList\":[\"x\"]}\n", n, n, n }' \
  >/doc-test/running-host.jsonl
mkfifo /doc-test/running-host.in
( cd /tmp && exec setpriv --reuid=tolm2 --regid="$hostgroup" --init-groups \
    env -i LD_LIBRARY_PATH="$PREFIX/lib" ALERTLOG_FILE="$ALERTLOG_FILE" \
    /doc-test/host/bin/tolm-host -q -t 1 -f "$PREFIX/share/COMEventHandler/svc.conf" - \
    </doc-test/running-host.in >/doc-test/running-host.out 2>&1 ) &
running_host=$!
# Its input's one writer, a batch now and one after the upgrade (a writer
# held open here would be held by every daemon started meanwhile too).
( cat /doc-test/running-host.jsonl
  while [ ! -e /doc-test/upgraded ]; do sleep 0.2; done
  cat /doc-test/running-host.jsonl ) >/doc-test/running-host.in &
wait_for "the running host's alerts before the upgrade" from_web1 328
touch /doc-test/before-upgrade
sleep 1
run_block linux-upgrade
run_block upgrade-collector-loader
run_block upgrade-host-loader
[ "$(version_of "$PREFIX")" = "COMEventHandler 1.3.0" ] || fail "the release after the upgrade: $(version_of "$PREFIX")"
for unit in "$LOADER_UNIT" "$HOST_LOADER_UNIT"; do
  exe=$(readlink "/proc/$(cat "/run/unit-standin/$unit.pid")/exe")
  [ "$exe" = "$PREFIX-1.3.0/bin/alert-loader" ] || fail "$unit runs $exe after the upgrade"
done
changed=$(find /etc /opt /usr /var/lib -xdev -newer /doc-test/before-upgrade ! -path '/var/lib/postgresql/*' \
            ! -path "$PREFIX-1.3.0" ! -path "$PREFIX-1.3.0/*" ! -path "$PREFIX" ! -path /opt ! -path /var/lib/logrotate/status | sort)
[ -z "$changed" ] || fail "the upgrade changed: $changed"
[ "$(readlink "$PREFIX")" = "$PREFIX-1.3.0" ] || fail "the link is not switched"
grep -q "$PREFIX-$VERSION/lib/libCOMEventHandler.so" "/proc/$running_host/maps" \
  || fail "the host running across the upgrade left its release: $(grep -o '/opt/.*' "/proc/$running_host/maps" | sort -u | tr '\n' ' ')"
touch /doc-test/upgraded
wait_for "the running host's alerts after the upgrade" from_web1 584
wait "$running_host" || { cat /doc-test/running-host.out; fail "the host running across the upgrade"; }
grep -qx "delivered:   512" /doc-test/running-host.out || { cat /doc-test/running-host.out; fail "the host running across the upgrade did not deliver its 512 alerts"; }
run_block linux-remove-old
[ ! -e "$PREFIX-$VERSION" ] || fail "the old release is left: $(find "$PREFIX-$VERSION" | head)"
host tolm1
wait_for "alerts in the store after the upgrade" stored 764
[ "$(from_web1)" = 620 ] || fail "after the upgrade the host's loader stored $(from_web1) of its 620"

# Uninstalling, after the purge, leaves only what the README says stays.
run_block linux-purge
run_block linux-uninstall
left=$(find /opt -maxdepth 1 -name 'COMEventHandler*')
[ -z "$left" ] || fail "left after uninstalling: $left"
for unit in "$AGENT_UNIT.service" "$DECLARE_UNIT.timer" "$DECLARE_UNIT.service" "$COLLECTOR_UNIT.service" "$LOADER_UNIT.service" "$HOST_LOADER_UNIT.service"; do
  [ ! -e "$UNIT_DIR/$unit" ] || fail "the purge left $UNIT_DIR/$unit"
  ! systemctl_running=$(cat "/run/unit-standin/${unit%.service}.pid" 2>/dev/null) || ! kill -0 "$systemctl_running" 2>/dev/null \
    || fail "the purge left $unit running"
done
for place in "$AGENT_ETC" "$AGENT_SPOOL" "$COLLECTOR_ETC" "$COLLECTOR_SPOOL" "$HOST_LOADER_ETC" "$LOGROTATE_FILE" "$COLLECTOR_LOGROTATE_FILE"; do
  [ ! -e "$place" ] || fail "the purge left $place"
done
! id -u "$LOADER_USER" >/dev/null 2>&1 && ! id -u "$COLLECTOR_USER" >/dev/null 2>&1 && ! getent group "$COLLECTOR_USER" >/dev/null \
  || fail "the purge left the loader's or the collector's user"
[ -s "$ALERTLOG_FILE" ] || fail "the alert log went with the package"
ls "$COLLECTOR_OUT"/*.jsonl >/dev/null || fail "the collector's files went with the package"
[ "$(stored)" = 764 ] || fail "the database after the removal holds $(stored)"

# Every block the README marks to run was run.
for name in $(doc_blocks "$doc" | awk '$2 == "run" { print $3 }'); do
  grep -qx "$name" /doc-test/ran || fail "the README's block $name is not run by this test"
done
echo "deploy/README's Linux blocks ($(wc -l </doc-test/ran)), run as printed on a plain Debian: passed"
