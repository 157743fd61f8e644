#!/usr/bin/env bash
# A pgbouncer of a test's own in FOLDER, in front of the cluster ADMIN (the
# superuser's conninfo pg_cluster.sh printed), as deploy/README sets one up:
# hosts come in over TLS on 127.0.0.1 by their certificate of the CA in TLS
# (its folder also holds store.test.pem and .key, the name hosts verify), at
# most CLIENTS of them, each a pool of its own, POOL server connections in all,
# in transaction pooling. Makes the role pgbouncer asks the store with.
# Usage: pgbouncer.sh start FOLDER ADMIN TLS CLIENTS POOL   prints the port
#        pgbouncer.sh stop FOLDER
set -euo pipefail
cmd=$1 folder=$(realpath -m "$2")
as_owner=()
[ "$(id -u)" -ne 0 ] || as_owner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
case $cmd in
  start)
    admin=$3 tls=$4 clients=$5 pool=$6
    command -v pgbouncer >/dev/null || { echo "pgbouncer.sh: pgbouncer not found (Debian: apt-get install pgbouncer)" >&2; exit 1; }
    psql -X -q -v ON_ERROR_STOP=1 "$admin" -c "CREATE ROLE bouncer LOGIN IN ROLE alert_bouncer" >/dev/null
    socket=$(sed 's/.*host=\([^ ]*\).*/\1/' <<<"$admin") pg_port=$(sed 's/.*port=\([0-9]*\).*/\1/' <<<"$admin")
    port=$(( 20000 + RANDOM % 20000 ))
    while [ -n "$(ss -Hltn "sport = :$port")" ]; do port=$(( 20000 + RANDOM % 20000 )); done
    mkdir -p "$folder"
    # Its TLS files its own, as it runs as the cluster's user (it refuses root).
    install -m 0600 "$tls/store.test.key" "$folder/store.key"
    install -m 0644 "$tls/store.test.pem" "$folder/store.pem"
    install -m 0644 "$tls/ca.pem" "$folder/ca.pem"
    echo '"pgbouncer" ""' >"$folder/users.txt"
    cat >"$folder/pgbouncer.ini" <<INI
[databases]
alerts = host=$socket port=$pg_port dbname=alerts

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
logfile = $folder/pgbouncer.log
pidfile = $folder/pgbouncer.pid
; Each host by its certificate's name, which becomes its role in the store
; (a member of alert_host, as the store tells pgbouncer's own role).
auth_type = cert
auth_user = bouncer
auth_query = SELECT * FROM bouncer_host (\$1)
auth_file = $folder/users.txt
stats_users = pgbouncer
client_tls_sslmode = verify-full
client_tls_ca_file = $folder/ca.pem
client_tls_cert_file = $folder/store.pem
client_tls_key_file = $folder/store.key
; A host's transaction holds a server connection for the transaction only;
; each host is a pool of its own, all of them POOL connections at the most.
pool_mode = transaction
max_client_conn = $(( clients + 50 ))
default_pool_size = 1
max_db_connections = $pool
server_idle_timeout = 1
INI
    [ ${#as_owner[@]} -eq 0 ] || chown -R nobody:nogroup "$folder"
    "${as_owner[@]}" pgbouncer -d "$folder/pgbouncer.ini" \
      || { echo "pgbouncer did not start: $(cat "$folder/pgbouncer.log" 2>/dev/null)" >&2; exit 1; }
    echo "$port"
    ;;
  stop)
    [ ! -f "$folder/pgbouncer.pid" ] || kill "$(cat "$folder/pgbouncer.pid")" 2>/dev/null || true ;;
  *) echo "usage: pgbouncer.sh start FOLDER ADMIN TLS CLIENTS POOL | stop FOLDER" >&2; exit 2 ;;
esac
