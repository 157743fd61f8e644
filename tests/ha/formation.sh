# A pg_auto_failover formation of the script's own, sourced first thing:
# machines that are network namespaces on one bridge (the site's network,
# cut per machine with nftables), each with its own address; a monitor and
# two data nodes, each run by pg_autoctl as the postgres user. The script
# runs again in a process tree of its own, so that every daemon ends with
# it, and has a folder of its own, $work, that the postgres user may enter.
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
command -v pg_autoctl >/dev/null || { echo "no pg_autoctl (Debian: apt-get install postgresql-15-auto-failover pg-auto-failover-cli)"; exit 77; }
command -v nft >/dev/null || { echo "no nft (Debian: apt-get install nftables)"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "the formation runs as root (namespaces, nftables)"; exit 77; }

# Mounts of our own where / can be made private; in a chroot it cannot,
# and they stay as they are (the chroot maker's).
propagation=private
unshare --mount --propagation private true 2>/dev/null || propagation=unchanged
if [ -z "${HA_INSIDE:-}" ]; then
  HA_INSIDE=1 exec unshare --pid --fork --mount --propagation "$propagation" --mount-proc bash "$0" "$@"
fi
work=$(mktemp -d)
chmod 755 "$work"

# The site's network: a bridge in a namespace of its own, held by a process.
unshare --net sleep infinity &
lan=$!
until [ "$(readlink /proc/$lan/ns/net)" != "$(readlink /proc/$$/ns/net)" ]; do sleep 0.05; done
nsenter -t "$lan" -n ip link add br0 type bridge
nsenter -t "$lan" -n ip link set br0 up

# machine NAME ADDRESS: a machine on the site's network.
machine() {
  local name=$1 address=$2 pid
  # (The folder a mount point of its own, private, so that the machine's
  # tmpfs on it reaches no other namespace whatever the propagation.)
  mkdir -p /run/postgresql
  unshare --net --mount --propagation "$propagation" bash -c \
    'mount --bind /run/postgresql /run/postgresql && mount --make-private /run/postgresql &&
     mount -t tmpfs -o mode=2775 run /run/postgresql && chown postgres:postgres /run/postgresql && exec sleep infinity' &
  pid=$!
  until [ "$(readlink /proc/$pid/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && [ "$(ps -o comm= -p "$pid")" = sleep ]; do sleep 0.05; done
  echo "$pid" >"$work/$name.net"
  echo "$address" >"$work/$name.address"
  ip link add "v-$name" netns "$lan" type veth peer name eth0 netns "$pid"
  nsenter -t "$lan" -n ip link set "v-$name" master br0 up
  nsenter -t "$pid" -n ip addr add "$address/24" dev eth0
  nsenter -t "$pid" -n ip link set eth0 up
  nsenter -t "$pid" -n ip link set lo up
  mkdir -p "$work/$name"
  chown postgres:postgres "$work/$name"
}
address() { cat "$work/$1.address"; }
# on NAME COMMAND...: the command on the machine (in its root and folder:
# entering its mounts would leave a chroot otherwise).
on() { local m=$1; shift; nsenter -t "$(cat "$work/$m.net")" -n -m -r -w "$@"; }
# as_postgres NAME COMMAND...: as the postgres user, pg_autoctl's folders the machine's.
as_postgres() {
  local m=$1; shift
  on "$m" setpriv --reuid=postgres --regid=postgres --init-groups \
    env -i PATH="$pg_bin:/usr/bin:/bin" HOME="$work/$m" XDG_CONFIG_HOME="$work/$m/config" XDG_DATA_HOME="$work/$m/share" \
    PGDATA="$work/$m/pg" LANG=C.UTF-8 "$@"
}
# autoctl NAME: pg_autoctl run on the machine, its log in NAME.log.
autoctl() { as_postgres "$1" pg_autoctl run >>"$work/$1.log" 2>&1 & echo $! >"$work/$1.autoctl"; }
# processes NAME: every process of the machine.
processes() {
  local ns p
  ns=$(readlink "/proc/$(cat "$work/$1.net")/ns/net")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$ns" ] && echo "${p#/proc/}"
  done
  return 0
}
# freeze|thaw NAME: every process of the machine stopped, or going on.
freeze() { processes "$1" | xargs -r kill -STOP; }
thaw() { processes "$1" | xargs -r kill -CONT; }
# cut|join NAME: the machine's network dropped, or back.
cut() {
  on "$1" nft -f - <<'NFT'
table inet cut {
  chain in { type filter hook input priority 0; policy drop; iif lo accept; }
  chain out { type filter hook output priority 0; policy drop; oif lo accept; }
}
NFT
}
join() { on "$1" nft delete table inet cut; }

monitor_uri() { echo "postgres://autoctl_node@$(address monitor):5432/pg_auto_failover?sslmode=require"; }
# make_monitor / make_node NAME: made and run.
make_monitor() {
  machine monitor "$1"
  as_postgres monitor pg_autoctl create monitor --hostname "$1" --pgport 5432 --auth trust --ssl-self-signed \
    >>"$work/monitor.log" 2>&1
  autoctl monitor
}
make_node() {
  local name=$1 address=$2
  machine "$name" "$address"
  as_postgres "$name" pg_autoctl create postgres --hostname "$address" --pgport 5432 --name "$name" --dbname alerts \
    --monitor "$(monitor_uri)" --auth trust --ssl-self-signed >>"$work/$name.log" 2>&1
  as_postgres "$name" pg_autoctl config set timeout.network_partition_timeout 10 >>"$work/$name.log" 2>&1 || return 1
  autoctl "$name"
}
# state: each node's name and state as the monitor has them, "name state" a line.
state() {
  as_postgres monitor pg_autoctl show state --json 2>/dev/null \
    | jq -r '.[] | "\(.nodename) \(.current_group_state)/\(.assigned_group_state)"' | sort
}
# primary: the node the monitor has as primary, settled.
primary() { state | awk '$2 == "primary/primary" { print $1 }'; }
# settled: one primary and one secondary, neither changing.
settled() { [ "$(state | awk '{ print $2 }' | sort | tr '\n' ' ')" = "primary/primary secondary/secondary " ]; }

# The timeouts that set how long a failover takes (see the notes' "A store
# that survives its machine"): the monitor checks each node every 2 s and
# takes one silent for 10 s as failed; a primary cut off from the monitor
# and its standby demotes itself after 10 s, and the monitor promotes the
# standby 15 s after it found the primary failed (instead of 5, 20, 20 and
# 30 s). The cost: a node silent for 10 s (a long stall, a network blip)
# is failed over.
quick_failover() {
  as_postgres monitor psql -X -q -h /run/postgresql -d pg_auto_failover \
    -c "ALTER SYSTEM SET pgautofailover.health_check_period = 2000" \
    -c "ALTER SYSTEM SET pgautofailover.health_check_timeout = 2000" \
    -c "ALTER SYSTEM SET pgautofailover.health_check_retry_delay = 1000" \
    -c "ALTER SYSTEM SET pgautofailover.node_considered_unhealthy_timeout = 10000" \
    -c "ALTER SYSTEM SET pgautofailover.primary_demote_timeout = 15000" \
    -c "SELECT pg_reload_conf ()"
}
# (Each node's is set as it is made, before its pg_autoctl runs: make_node.)

# make_formation SCHEMA CLIENT: the monitor (10.1.0.2), db1 (10.1.0.11) and
# db2 (10.1.0.12) with the timeouts above, db1 the primary; the site's entry
# for the clients' machine at CLIENT (over TLS) added on db1 before db2
# copies it; the store made from SCHEMA on db1.
answering() { as_postgres monitor pg_autoctl show state >/dev/null 2>&1; }
make_formation() {
  local schema=$1 client=$2
  step "the monitor made" make_monitor 10.1.0.2
  wait_until 30 "the monitor answering" answering
  step "the monitor's timeouts" quick_failover
  step "db1 made" make_node db1 10.1.0.11
  one() { [ "$(state)" = "db1 single/single" ] && as_postgres db1 pg_isready -q -h /run/postgresql; }
  wait_until 60 "db1 alone, as the first node" one
  echo "hostssl alerts all $client/32 trust" >>"$work/db1/pg/pg_hba.conf"
  step "db1's entries read" as_postgres db1 psql -X -q -h /run/postgresql -d postgres -c 'SELECT pg_reload_conf ()'
  step "db2 made" make_node db2 10.1.0.12
  wait_until 120 "db1 primary and db2 secondary" settled
  [ "$(primary)" = db1 ] || fail "the first primary is $(primary), not db1"
  cp "$schema" "$work/schema.sql"
  step "the schema" as_postgres db1 psql -X -q -v ON_ERROR_STOP=1 -h /run/postgresql -d alerts -f "$work/schema.sql"
}
