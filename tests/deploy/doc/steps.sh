#!/usr/bin/env bash
# deploy/README's Linux command blocks on the machines it names, each a root
# deploy_doc.sh made (ca, collector with the store, web1 and web2), booted
# with systemd once its packages are in, with its own network on the site's
# bridge and its own name: each block run as printed, on the machine the
# README runs it on, in an operator's order, and then what the operator
# wants checked: the packages the README names are all each machine takes;
# the units run as shipped, sandboxed as they say;
# alerts from two host users on web1 and from web2 reach the store through
# their agents and the collector; both logs rotate with the shipped
# logrotate files and lose nothing; a re-ship closes a gap; web1 moves to a
# loader of its own, straight and through pgbouncer; an upgrade of every
# machine to these sources rebuilt as 1.3.0 touches nothing outside its
# release, with a host running across it and the loaders restarted; the
# purge and the uninstall leave only what the README says stays.
# The files the README has the operator carry from the CA to a machine are
# copied as an operator would (scp).
set -euo pipefail
here=$(dirname "$0")
source "$here/../../lib.sh"
source "$here/../../doc_blocks.sh"
any_root=$ROOTS/ca
source "$any_root/doc-test/layout.sh"
doc=$ROOTS/README.md
hostgroup=tolm
machines="ca collector web1 web2"
our_units="$AGENT_UNIT $DECLARE_UNIT $COLLECTOR_UNIT $LOADER_UNIT $HOST_LOADER_UNIT $BOARD_UNIT"
fail_details() {
  local m
  for m in $machines; do
    [ -s "$ROOTS/$m.pid" ] || continue
    echo "== $m"
    on "$m" systemctl --no-pager --failed 2>&1 | tail -n 5
    on "$m" journalctl --no-pager -n 30 $(printf -- '-u %s ' $our_units) 2>&1
  done
}

# on MACHINE COMMAND...: COMMAND on the booted machine, as root, from root's
# home; on_internet, before it boots: in its root, with this machine's
# network and its name (the package blocks).
environment=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
             DEBIAN_FRONTEND=noninteractive)
on() {
  local machine=$1; shift
  nsenter -t "$(cat "$ROOTS/$machine.pid")" -a -r -w "${environment[@]}" /bin/bash -c 'cd /root && exec "$@"' _ "$@"
}
on_internet() {
  local machine=$1; shift
  unshare --uts chroot "$ROOTS/$machine" "${environment[@]}" \
    /bin/bash -c 'hostname "$(cat /etc/hostname)" && cd /root && exec "$@"' _ "$@"
}
# boot MACHINE ADDRESS: systemd as the machine's first process, in
# namespaces of its own (processes, network, name, cgroups, mounts), its
# /sys read-only as in a container; its network the site's bridge.
boot() {
  local machine=$1 address=$2 root=$ROOTS/$1 pid
  rm -f "$root/usr/sbin/policy-rc.d"  # a machine as installed starts its daemons
  unshare --pid --fork --net --uts --ipc --cgroup --mount --propagation "$PROPAGATION" bash -c '
    root=$1
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
    exec chroot "$root" /usr/bin/env -i container=doc-test /lib/systemd/systemd' _ "$root" \
    >"$ROOTS/$machine.console" 2>&1 &
  # Its first process, once it is systemd (in the root, in its namespaces).
  for _ in $(seq 1 100); do
    pid=$(pgrep -P $! || true)
    [ -n "$pid" ] && [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == */lib/systemd/systemd ]] && break
    pid=
    sleep 0.1
  done
  [ -n "$pid" ] || fail "$machine did not boot: $(cat "$ROOTS/$machine.console")"
  echo "$pid" >"$ROOTS/$machine.pid"
  ip link add "v-$machine" netns "$LAN" type veth peer name eth0 netns "$pid"
  nsenter -t "$LAN" -n ip link set "v-$machine" master br0 up
  nsenter -t "$pid" -n ip addr add "$address/24" dev eth0
  nsenter -t "$pid" -n ip link set eth0 up
  nsenter -t "$pid" -n ip link set lo up
  local state
  for _ in $(seq 1 120); do
    state=$(on "$machine" systemctl is-system-running 2>/dev/null || true)
    case $state in running|degraded) break ;; esac
    sleep 0.5
  done
  case $state in running|degraded) ;; *) fail "$machine did not boot: systemd says ${state:-nothing}" ;; esac
  changes "$machine" >"$ROOTS/$machine.booted"
}
# changes MACHINE: what the machine's root holds that its debootstrap did
# not, or holds no more (the overlay's upper layer), a path a line.
changes() { (cd "$LAYERS/$1/upper" && find . -xdev | sed 's/^\.//' | sort); }
# sh_on MACHINE SCRIPT: a bash script on the machine, with the layout's names.
sh_on() { on "$1" bash -c "source /doc-test/layout.sh; $2"; }

# run_block MACHINE NAME: the block as printed, on the machine, from root's
# home; its failure fails the test.
ran=$ROOTS/ran
run_block() {
  local machine=$1 name=$2 runner=on
  [ "${3:-}" = internet ] && runner=on_internet
  doc_block "$doc" "$name" >"$ROOTS/$machine/doc-test/$name.sh"
  $runner "$machine" bash -e "/doc-test/$name.sh" >"$ROOTS/$machine/doc-test/$name.out" 2>&1 \
    || { tail -n 20 "$ROOTS/$machine/doc-test/$name.out"; fail "the README's block $name, as printed, on $machine"; }
  ! grep -q "could not change directory" "$ROOTS/$machine/doc-test/$name.out" \
    || { cat "$ROOTS/$machine/doc-test/$name.out"; fail "the README's block $name runs a tool where it cannot go back ($machine)"; }
  echo "$name" >>"$ran"
}
out_of() { cat "$ROOTS/$1/doc-test/$2.out"; }
# psql_as USER SQL: one value from the store, as a user of the collector
# machine (peer login).
psql_as() { on collector env -C / runuser -u "$1" -- psql -d "$STORE_DB" -XAtc "$2"; }
# wait_for WHAT COMMAND EXPECTED: up to 60 s for the command to print EXPECTED.
wait_for() {
  local got
  for _ in $(seq 1 120); do got=$(eval "$2" 2>/dev/null || true); [ "$got" = "$3" ] && return 0; sleep 0.5; done
  fail "$1: $got, not $3"
}
# host MACHINE USER: the site's host on the machine, as USER of the hosts'
# group, with the environment the README gives it, delivers the 36 example
# alerts.
host() {
  local out
  out=$(on "$1" bash -c "source /doc-test/layout.sh; cd /tmp && setpriv --reuid=$2 --regid=$hostgroup --init-groups \
          env -i LD_LIBRARY_PATH=\"\$PREFIX/lib\" ALERTLOG_FILE=\"\$ALERTLOG_FILE\" \
          /doc-test/host/bin/tolm-host -q -f \"\$PREFIX/share/COMEventHandler/svc.conf\" /doc-test/alerts.jsonl" 2>&1) \
    || { echo "$out"; fail "the host on $1 as $2"; }
  grep -qx "delivered:   36" <<<"$out" || { echo "$out"; fail "the host on $1 as $2 did not deliver the 36 alerts"; }
}
# sandboxed MACHINE UNIT PATH...: the unit runs with no new privileges,
# and in its mounts each PATH is read-only (ProtectSystem, ReadOnlyPaths).
sandboxed() {
  local machine=$1 unit=$2 pid path got; shift 2
  pid=$(on "$machine" systemctl show -P MainPID "$unit")
  [ "${pid:-0}" != 0 ] || fail "$unit is not running on $machine"
  on "$machine" grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$pid/status" || fail "$unit on $machine may gain privileges"
  for path in "$@"; do
    got=$(on "$machine" nsenter -t "$pid" -m -r touch "$path/.doc-test" 2>&1 || true)
    grep -q 'Read-only file system' <<<"$got" || fail "$unit on $machine can write in $path: ${got:-it wrote}"
  done
}
stored() { psql_as postgres "SELECT count(*) FROM alerts"; }
missing() { psql_as postgres "SELECT coalesce(sum(missing), 0) FROM writers"; }
from() { psql_as postgres "SELECT count (*) FROM alerts WHERE sender = '$1'"; }
# carry FROM TO FILE...: the operator's copy of files in /root/alert-ca.
carry() {
  local from=$1 to=$2 file; shift 2
  install -d -m 0700 "$ROOTS/$to/root/alert-ca"
  for file in "$@"; do cp -p "$ROOTS/$from/root/alert-ca/$file" "$ROOTS/$to/root/alert-ca/"; done
}

# The README as the package has it.
tar -xzf "$any_root"/root/COMEventHandler-"$VERSION"-Linux-runtime.tar.gz -O --wildcards '*/share/COMEventHandler/README.md' >"$doc"
: >"$ran"
# Every block is marked, and those not run are these (why: in the README).
unmarked=$(doc_blocks "$doc" | awk '$2 == "unmarked" { print "line " $1 }')
[ -z "$unmarked" ] || fail "blocks with no doc-test mark: $unmarked"
not_run=$(doc_blocks "$doc" | awk '$2 == "not-run" { print $3 }' | tr '\n' ' ')
[ "$not_run" = "build-from-source registry-line example-line " ] || fail "the blocks not run are now: $not_run"

# Each machine's packages, as an installed machine has its package lists;
# the hosts' also the site's host's own libraries (ACE).
for m in $machines; do step "apt-get update on $m" on_internet "$m" apt-get update; done
run_block ca ca-packages internet
run_block collector rsyslog-packages internet
run_block collector store-packages internet
run_block collector pgbouncer-packages internet
run_block collector board-packages internet
# (web2 ships through its agent alone: it takes no libpq.)
run_block web1 host-loader-packages internet
for m in web1 web2; do
  run_block $m rsyslog-packages internet
  run_block $m log-packages internet
  # shellcheck disable=SC2086
  step "the host's libraries on $m ($HOST_PACKAGES)" on_internet $m apt-get install --no-install-recommends $HOST_PACKAGES
done
# Each machine boots; its network is the site's now: the machines reach
# each other by name, and nothing else.
boot ca 10.0.0.2
boot collector 10.0.0.3
boot web1 10.0.0.7
boot web2 10.0.0.8
! on web1 timeout 10 bash -c 'exec 3<>/dev/tcp/deb.debian.org/80' 2>/dev/null || fail "web1 reaches the internet: the steps would not show what the site's network lacks"

# The package on every machine, and the hosts' log folder.
for m in $machines; do
  run_block $m linux-install
  [ "$(readlink "$ROOTS/$m$PREFIX")" = "$PREFIX-$VERSION" ] || fail "$PREFIX on $m is not a link to the release"
done
[ "$(doc_block "$doc" registry-line)" = "$(grep -v '^#' "$ROOTS/web1$PREFIX-$VERSION/etc/comstandin.reg")" ] \
  || fail "the README's registry line is not the package's"
for m in web1 web2; do
  run_block $m linux-host-users
  run_block $m linux-log-folder
  [ "$(on $m stat -c %a:%U:%G "$ALERTLOG_DIR")" = "2775:root:$hostgroup" ] || fail "the log folder on $m: $(on $m stat -c %a:%U:%G "$ALERTLOG_DIR")"
done

# The certificates, made on the CA's machine and carried to each machine.
run_block ca certificates
carry ca collector ca.pem collector.example.net.pem collector.example.net.key store.example.net.pem store.example.net.key
for m in web1 web2; do carry ca $m ca.pem $m.hosts.example.net.pem $m.hosts.example.net.key; done

# Collection and the store.
run_block collector collector
for m in web1 web2; do
  run_block $m agent
  # The host's own files, by the name it gives itself.
  cmp -s "$ROOTS/$m$AGENT_ETC/tls/host.pem" "$ROOTS/$m/root/alert-ca/$m.hosts.example.net.pem" \
    || fail "the agent on $m took another certificate than its own"
done
pg_cluster=$(on collector pg_lsclusters -h | awk 'NR == 1 { print $1 "-" $2 }')
[ -n "$pg_cluster" ] || fail "no PostgreSQL cluster: the postgresql package makes one"
[ "$(on collector systemctl is-active "postgresql@$pg_cluster")" = active ] || fail "PostgreSQL did not start at boot"
run_block collector store
run_block collector store-reader-user
run_block collector store-reader
run_block collector store-keep
[ "$(psql_as postgres "SELECT keep FROM alerts_kept")" = "90 days" ] || fail "store-keep: alerts are not kept 90 days"
sandboxed collector "$LOADER_UNIT" "$COLLECTOR_OUT" /usr /etc /var/lib

# Two host users share web1's log, web2 has one; their alerts reach the
# store, each machine's from its own address.
host web1 tolm1
[ "$(on web1 stat -c %a:%G "$ALERTLOG_FILE")" = "664:$hostgroup" ] || fail "the log: $(on web1 stat -c %a:%G "$ALERTLOG_FILE")"
host web1 tolm2
host web2 tolm1
wait_for "alerts in the store" stored 108
[ "$(from 10.0.0.7) $(from 10.0.0.8)" = "72 36" ] || fail "alerts from web1 and web2: $(from 10.0.0.7) $(from 10.0.0.8)"
# The declaration timer's next run (the stand-in's is DECLARE_EVERY s away):
# each host and its writers in the store, nothing missing.
for m in web1 web2; do step "the declaration timer's next run on $m" on $m systemctl start "$DECLARE_UNIT.service"; done
wait_for "the hosts' declarations" "psql_as postgres \"SELECT string_agg (sender || ' ' || writers || ' ' || silent || ' ' || missing, ', ' ORDER BY sender) FROM hosts\"" \
  "10.0.0.7 2 false 0, 10.0.0.8 1 false 0"
example=$(doc_block "$doc" example-line | jq -c keys_unsorted)
[ "$(head -n 1 "$ROOTS/web1$ALERTLOG_FILE" | jq -c keys_unsorted)" = "$example" ] || fail "the README's example line has other keys"
run_block web1 read-log
[ "$(out_of web1 read-log | grep -c '"time"')" -ge 72 ] || fail "read-log shows not every alert"
run_block collector read-collected
[ "$(out_of collector read-collected | wc -l)" -eq 108 ] || fail "read-collected: $(out_of collector read-collected | wc -l) alerts, not 108"
doc_block "$doc" store-read >"$ROOTS/collector/tmp/store-read.sql"
on collector env -C / runuser -u alice -- psql -d "$STORE_DB" -X -v ON_ERROR_STOP=1 -f /tmp/store-read.sql >"$ROOTS/store-read.out" 2>&1 \
  || { cat "$ROOTS/store-read.out"; fail "the README's queries, as alice"; }
echo store-read >>"$ran"

# Both logs rotate with the shipped files, and nothing is lost.
step "web1's log rotated" on web1 logrotate -f "$LOGROTATE_FILE"
[ -f "$ROOTS/web1$ALERTLOG_FILE.1" ] && [ ! -e "$ROOTS/web1$ALERTLOG_FILE" ] || fail "logrotate did not rename the log"
host web1 tolm2
step "the collector's files rotated" on collector logrotate -f "$COLLECTOR_LOGROTATE_FILE"
ls "$ROOTS/collector$COLLECTOR_OUT"/*.jsonl.1 >/dev/null || fail "logrotate did not rename the collector's file"
host web1 tolm1
wait_for "alerts in the store after the rotations" stored 180
ls "$ROOTS/collector$COLLECTOR_OUT"/*.jsonl >/dev/null || fail "the collector made no new file after the rotation"
wait_for "alerts missing" missing 0

# A loss at the collector, closed by re-shipping from web1.
psql_as postgres "DELETE FROM alerts WHERE seq BETWEEN 10 AND 14 AND writer = (SELECT min(writer) FROM alerts WHERE sender = '10.0.0.7')" >/dev/null
[ "$(missing)" = 5 ] || fail "the store does not show the 5 alerts taken away: $(missing)"
run_block web1 reship
wait_for "alerts missing after re-shipping" missing 0
wait_for "alerts in the store after re-shipping" stored 180
# A copy the agent has not read to its end yet stays, and is said: the
# operator runs it again later.
run_block web1 reship-clean
for _ in $(seq 1 30); do
  left=$(ls "$ROOTS/web1$AGENT_SPOOL/reship" 2>/dev/null)
  [ -n "$left" ] || break
  grep -Eq "[1-9][0-9]* still to be read" "$ROOTS/web1/doc-test/reship-clean.out" || { out_of web1 reship-clean; fail "reship.sh --clean left $left and said nothing of it"; }
  sleep 2
  run_block web1 reship-clean
done
[ -z "$left" ] || { out_of web1 reship-clean; fail "reship.sh --clean left $left"; }

# web1 moves to a loader of its own, straight into the store over TLS: what
# its agent shipped is a repeat, what it writes next is stored as its
# certificate names it, and through pgbouncer too; web2 ships on.
run_block collector store-hosts
run_block collector store-host-role
run_block web1 host-stop-agent
run_block collector host-move
run_block web1 host-loader
sandboxed web1 "$HOST_LOADER_UNIT" "$ALERTLOG_DIR" "$HOST_LOADER_ETC" /usr /var/lib
[ -z "$(on web1 bash -c "nsenter -t \$(systemctl show -P MainPID $HOST_LOADER_UNIT) -m -r ls -A /root")" ] \
  || fail "$HOST_LOADER_UNIT on web1 sees root's home (ProtectHome)"
web1=web1.hosts.example.net
wait_for "web1's loader" "psql_as postgres \"SELECT count (*) FROM loader_files WHERE sender = '$web1'\"" 2
conflicts() { psql_as postgres "SELECT count (*) FROM alert_conflicts"; }
host web1 tolm1
wait_for "alerts web1's loader stored" "from $web1" 36
[ "$(conflicts)" = 0 ] || fail "the moved host's lines are conflicts: $(conflicts)"
host web2 tolm1
wait_for "alerts in the store, web1 straight in, web2 through its agent" stored 252
run_block collector pgbouncer
run_block collector pgbouncer-host
bouncer_log=$ROOTS/collector/var/log/postgresql/pgbouncer.log
logins() { grep -c "login attempt: db=$STORE_DB user=$web1 " "$bouncer_log" || true; }
before=$(logins)
run_block web1 host-pgbouncer
host web1 tolm2
wait_for "web1's alerts through pgbouncer" "from $web1" 72
[ "$(conflicts)" = 0 ] || fail "conflicts through pgbouncer: $(conflicts)"
[ "$(logins)" -gt "$before" ] || { tail -n 20 "$bouncer_log"; fail "web1's loader did not come through pgbouncer"; }

# The board beside the store, sandboxed; alice sets her password as psql
# asks for it, and logs in from web1 (its network, the site's CA).
run_block collector board
password="alice's $RANDOM secret"
printf '%s\n%s\n' "$password" "$password" >"$ROOTS/collector/doc-test/board-password.in"
doc_block "$doc" board-password >"$ROOTS/collector/doc-test/board-password.sh"
on collector bash -e -c 'bash -e /doc-test/board-password.sh </doc-test/board-password.in' \
  >"$ROOTS/collector/doc-test/board-password.out" 2>&1 \
  || { cat "$ROOTS/collector/doc-test/board-password.out"; fail "the README's block board-password, as printed, on collector"; }
echo board-password >>"$ran"
sandboxed collector "$BOARD_UNIT" /usr "$BOARD_ETC"
board() { nsenter -t "$(cat "$ROOTS/web1.pid")" -n curl -sS --cacert "$ROOTS/web1/root/alert-ca/ca.pem" \
            --resolve "store.example.net:$BOARD_PORT:$(awk '/ store.example.net/ { print $1 }' "$ROOTS/web1/etc/hosts")" -b "$ROOTS/board.cookies" \
            -c "$ROOTS/board.cookies" "$@"; }
wait_for "the board answering web1" "board -o /dev/null -w '%{http_code}' https://store.example.net:$BOARD_PORT/" 200
[ "$(board -o /dev/null -w '%{http_code}' --data-urlencode user=alice --data-urlencode password=wrong \
      "https://store.example.net:$BOARD_PORT/login")" = 401 ] || fail "the board let alice in with a wrong password"
[ "$(board -o /dev/null -w '%{http_code}' --data-urlencode user=alice --data-urlencode "password=$password" \
      "https://store.example.net:$BOARD_PORT/login")" = 200 ] || { on collector journalctl -u "$BOARD_UNIT" | tail; fail "alice could not log in to the board"; }
[ "$(board "https://store.example.net:$BOARD_PORT/api/alerts?limit=200" | jq '.alerts | length')" = 200 ] \
  || fail "the board did not show alice the store's alerts"
on collector journalctl -u "$BOARD_UNIT" | grep -qF "$password" && fail "a password in the board's journal"

# An upgrade of every machine to the next release (these sources rebuilt as
# 1.3.0) changes nothing but its release and the link; a host running on
# web1 across it keeps its release, the loaders restarted run the new one,
# and after the old release goes a new host runs on the new one.
# (The link is absolute: it is followed inside the machine's root.)
version_of() { grep -ao 'COMEventHandler [0-9.]*' "$ROOTS/$1$(readlink "$ROOTS/$1$PREFIX")/lib/libCOMEventHandler.so" | head -n 1; }
# The runner hands its input on in batches of 256 lines: a batch a step.
awk 'BEGIN { for (n = 1; n <= 256; n++)
  printf "{\"shortValue\":%d,\"longValue\":%d,\"firstText\":\"running host %d\",\"secondText\":\"s\",\"thirdText\":\"t\",\"textList\":[\"x\"]}\n", n, n, n }' \
  >"$ROOTS/web1/doc-test/running-host.jsonl"
mkfifo "$ROOTS/web1/doc-test/running-host.in"
sh_on web1 'cd /tmp && exec setpriv --reuid=tolm2 --regid=tolm --init-groups \
    env -i LD_LIBRARY_PATH="$PREFIX/lib" ALERTLOG_FILE="$ALERTLOG_FILE" \
    /doc-test/host/bin/tolm-host -q -t 1 -f "$PREFIX/share/COMEventHandler/svc.conf" - \
    </doc-test/running-host.in >/doc-test/running-host.out 2>&1' &
running_host=$!
# Its input's one writer, a batch now and one after the upgrade (a writer
# held open here would be held by every daemon started meanwhile too).
( cat "$ROOTS/web1/doc-test/running-host.jsonl"
  while [ ! -e "$ROOTS/upgraded" ]; do sleep 0.2; done
  cat "$ROOTS/web1/doc-test/running-host.jsonl" ) >"$ROOTS/web1/doc-test/running-host.in" &
wait_for "the running host's alerts before the upgrade" "from $web1" 328
for m in $machines; do touch "$ROOTS/$m/doc-test/before-upgrade"; done
sleep 1
for m in $machines; do run_block $m linux-upgrade; done
run_block collector upgrade-collector-loader
run_block web1 upgrade-host-loader
for m in $machines; do
  [ "$(version_of $m)" = "COMEventHandler 1.3.0" ] || fail "the release on $m after the upgrade: $(version_of $m)"
  [ "$(readlink "$ROOTS/$m$PREFIX")" = "$PREFIX-1.3.0" ] || fail "the link on $m is not switched"
  changed=$(on $m find /etc /opt /usr /var/lib -xdev -newer /doc-test/before-upgrade ! -path '/var/lib/postgresql/*' \
              ! -path "$PREFIX-1.3.0" ! -path "$PREFIX-1.3.0/*" ! -path "$PREFIX" ! -path /opt ! -path /var/lib/logrotate/status | sort)
  [ -z "$changed" ] || fail "the upgrade on $m changed: $changed"
done
for unit in collector:"$LOADER_UNIT" web1:"$HOST_LOADER_UNIT"; do
  m=${unit%%:*} unit=${unit#*:}
  # (A sandboxed unit has mounts of its own: its path may come from above
  # the machine's root, as far up as this machine's own root.)
  exe=$(on $m bash -c "readlink /proc/\$(systemctl show -P MainPID $unit)/exe")
  exe=${exe##*"/roots/$m"}
  [ "$exe" = "$PREFIX-1.3.0/bin/alert-loader" ] || fail "$unit on $m runs $exe after the upgrade"
done
on web1 bash -c "grep -q '$PREFIX-$VERSION/lib/libCOMEventHandler.so' /proc/\$(pgrep -x tolm-host)/maps" \
  || fail "the host running across the upgrade left its release"
touch "$ROOTS/upgraded"
wait_for "the running host's alerts after the upgrade" "from $web1" 584
wait "$running_host" || { cat "$ROOTS/web1/doc-test/running-host.out"; fail "the host running across the upgrade"; }
grep -qx "delivered:   512" "$ROOTS/web1/doc-test/running-host.out" \
  || { cat "$ROOTS/web1/doc-test/running-host.out"; fail "the host running across the upgrade did not deliver its 512 alerts"; }
for m in $machines; do
  run_block $m linux-remove-old
  [ ! -e "$ROOTS/$m$PREFIX-$VERSION" ] || fail "the old release is left on $m: $(find "$ROOTS/$m$PREFIX-$VERSION" | head)"
done
host web1 tolm1
host web2 tolm2
wait_for "alerts in the store after the upgrade" stored 872
[ "$(from $web1)" = 620 ] || fail "after the upgrade web1's loader stored $(from $web1) of its 620"

# Uninstalling, after the purge, leaves on each machine only what the README
# says stays.
for m in $machines; do
  run_block $m linux-purge
  run_block $m linux-uninstall
  r=$ROOTS/$m
  left=$(find "$r/opt" -maxdepth 1 -name 'COMEventHandler*')
  [ -z "$left" ] || fail "left on $m after uninstalling: $left"
  for unit in "$AGENT_UNIT.service" "$DECLARE_UNIT.timer" "$DECLARE_UNIT.service" "$COLLECTOR_UNIT.service" "$LOADER_UNIT.service" "$HOST_LOADER_UNIT.service"; do
    [ ! -e "$r$UNIT_DIR/$unit" ] || fail "the purge left $UNIT_DIR/$unit on $m"
    [ "$(on $m systemctl is-active "$unit")" != active ] || fail "the purge left $unit running on $m"
  done
  for place in "$AGENT_ETC" "$AGENT_SPOOL" "$COLLECTOR_ETC" "$COLLECTOR_SPOOL" "$HOST_LOADER_ETC" "$LOGROTATE_FILE" "$COLLECTOR_LOGROTATE_FILE"; do
    [ ! -e "$r$place" ] || fail "the purge left $place on $m"
  done
  on $m bash -c "! id -u $LOADER_USER && ! id -u $COLLECTOR_USER && ! getent group $COLLECTOR_USER" >/dev/null 2>&1 \
    || fail "the purge left the loader's or the collector's user on $m"
done
# Nothing else stays than what the README says: the logs, the database and
# PostgreSQL's and pgbouncer's settings, the CA's files, the users; and what
# is the machine's own (its journal, systemd's and logrotate's state) and
# the operator's (the packages in root's home).
stays='^/(var/log|var/lib/(postgresql|systemd|logrotate)|etc/(postgresql|pgbouncer)|root/alert-ca|home/alice)(/|$)'
stays+='|^/etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|^/(var/log|var/lib|etc|root|home|opt)$|^/doc-test(/|$)'
stays+="|^$UNIT_DIR/[^/]+\\.wants\$"  # an empty folder systemctl disable leaves
for m in $machines; do
  left=$(comm -13 "$ROOTS/$m.booted" <(changes $m) | grep -Ev "$stays" || true)
  [ -z "$left" ] || fail "left on $m after the purge and the uninstall, which the README does not say stays: $(tr '\n' ' ' <<<"$left")"
done
for m in web1 web2; do [ -s "$ROOTS/$m$ALERTLOG_FILE" ] || fail "the alert log on $m went with the package"; done
ls "$ROOTS/collector$COLLECTOR_OUT"/*.jsonl >/dev/null || fail "the collector's files went with the package"
[ "$(stored)" = 872 ] || fail "the database after the removal holds $(stored)"

# Every block the README marks to run was run.
for name in $(doc_blocks "$doc" | awk '$2 == "run" { print $3 }'); do
  grep -qx "$name" "$ran" || fail "the README's block $name is not run by this test"
done
echo "deploy/README's Linux blocks ($(sort -u "$ran" | wc -l) blocks, $(wc -l <"$ran") runs) as printed on the machines it names ($machines): passed"
