#!/usr/bin/env bash
# A PostgreSQL cluster of a test's own, from Debian's packages: in FOLDER,
# reached only on a Unix socket there (no TCP), run by an unprivileged user
# (nobody, when the test runs as root), with the store's schema in database
# "alerts" and two login roles, loader and reader, members of the schema's
# roles. The socket's folder is the cluster's and closed to others, so the
# cluster trusts whoever reaches it.
# With TLS (a CA's folder TLS, made by make-certs.sh, holding the server's
# certificate NAME.pem and NAME.key) it listens on 127.0.0.1 too, where
# only hosts come in (members of alert_host), each with a certificate of
# that CA under its role's name, and readers (members of alert_reader) with
# their passwords.
# A standby streams from such a cluster by PostgreSQL's own replication,
# synchronous (the primary's commits wait for it), under the same names and
# certificate, until it is promoted.
# Usage: pg_cluster.sh start FOLDER SCHEMA [TLS NAME]   prints the superuser's conninfo
#        pg_cluster.sh standby FOLDER PRIMARY_FOLDER      prints its superuser's conninfo
#        pg_cluster.sh stop|kill|restart|promote FOLDER
set -euo pipefail
cmd=$1 folder=$(realpath -m "$2")
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bin/pg_ctl" ] || { echo "pg_cluster.sh: no PostgreSQL server (Debian: apt-get install postgresql)" >&2; exit 1; }
as_owner=()
if [ "$(id -u)" -eq 0 ]; then as_owner=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env); fi
ctl() { "${as_owner[@]}" "$bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" "$@" >/dev/null; }

case $cmd in
  start)
    schema=$3
    mkdir -p "$folder"
    chmod 700 "$folder"
    [ ${#as_owner[@]} -eq 0 ] || chown nobody:nogroup "$folder"
    "${as_owner[@]}" "$bin/initdb" -D "$folder/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
    port=$(( 20000 + RANDOM % 30000 ))
    printf "listen_addresses = ''\nport = %d\nunix_socket_directories = '%s'\nfsync = on\n" "$port" "$folder" \
      >>"$folder/data/postgresql.conf"
    if [ $# -ge 5 ]; then
      tls=$(realpath "$4") name=$5
      # The server's own copies: its key readable by the server's user alone.
      install -m 0600 ${as_owner:+-o nobody} "$tls/$name.key" "$folder/data/server.key"
      install -m 0644 "$tls/$name.pem" "$folder/data/server.pem"
      install -m 0644 "$tls/ca.pem" "$folder/data/ca.pem"
      printf "listen_addresses = '127.0.0.1'\nssl = on\nssl_cert_file = 'server.pem'\nssl_key_file = 'server.key'\nssl_ca_file = 'ca.pem'\n" \
        >>"$folder/data/postgresql.conf"
      { echo "hostssl alerts +alert_host 127.0.0.1/32 cert"; echo "hostssl alerts +alert_reader 127.0.0.1/32 scram-sha-256"
        cat "$folder/data/pg_hba.conf"; } >"$folder/data/pg_hba.new"
      grep -v '^host ' "$folder/data/pg_hba.new" >"$folder/data/pg_hba.conf"
      rm "$folder/data/pg_hba.new"
    fi
    ctl -w start
    psql=(psql -X -q -v ON_ERROR_STOP=1 -h "$folder" -p "$port" -U postgres)
    "${psql[@]}" -d postgres -c "CREATE DATABASE alerts"
    "${psql[@]}" -d alerts -f "$schema" >/dev/null
    "${psql[@]}" -d alerts -c "CREATE ROLE loader LOGIN IN ROLE alert_loader" -c "CREATE ROLE reader LOGIN IN ROLE alert_reader"
    echo "host=$folder port=$port dbname=alerts user=postgres"
    ;;
  standby)
    primary=$(realpath "$3")
    primary_port=$(sed -n 's/^port = //p' "$primary/data/postgresql.conf" | tail -n 1)
    mkdir -p "$folder"
    chmod 700 "$folder"
    [ ${#as_owner[@]} -eq 0 ] || chown nobody:nogroup "$folder"
    "${as_owner[@]}" "$bin/pg_basebackup" -h "$primary" -p "$primary_port" -U postgres -D "$folder/data" -R -X stream -c fast >/dev/null
    port=$(( 20000 + RANDOM % 30000 ))
    printf "port = %d\nunix_socket_directories = '%s'\n" "$port" "$folder" >>"$folder/data/postgresql.conf"
    ctl -w start
    psql -X -q -h "$primary" -p "$primary_port" -U postgres -d postgres \
      -c "ALTER SYSTEM SET synchronous_standby_names = '*'" -c "SELECT pg_reload_conf ()" >/dev/null
    echo "host=$folder port=$port dbname=alerts user=postgres"
    ;;
  promote) ctl -w promote ;;
  stop) ctl -w -m fast stop ;;
  kill)  # as a crash ends it: no shutdown, its children left to notice
    pid=$(head -n 1 "$folder/data/postmaster.pid")
    ctl kill KILL "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done ;;
  restart)  # after a kill, once the old server's children have ended
    for _ in $(seq 1 40); do ctl -w start 2>/dev/null && exit 0; sleep 0.5; done
    ctl -w start ;;
  *) echo "usage: pg_cluster.sh start FOLDER SCHEMA | standby FOLDER PRIMARY_FOLDER | stop|kill|restart|promote FOLDER" >&2; exit 2 ;;
esac
