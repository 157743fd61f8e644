#!/usr/bin/env bash
# Who a host is, proven: over TCP the store lets in only hosts (alert_host),
# each with a certificate of the site's CA under its own role's name, and
# only with TLS. alert-loader --log then loads the host's log as that host,
# whatever its lines say, through verify-full (the store's name checked).
# Usage: tls_e2e.sh ALERT_LOADER PG_CLUSTER SCHEMA MAKE_CERTS
set -euo pipefail
loader=$1 pg_cluster=$2 schema=$3 make_certs=$4
source "$(dirname "$0")/../lib.sh"
work=$(mktemp -d)
chmod 755 "$work"  # the cluster runs as another user
trap 'bash "$pg_cluster" stop "$work/db" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
tls=$work/tls
for name in ca "cert store.test" "cert web1.hosts.test" "cert web2.hosts.test"; do
  step "make-certs.sh $name" bash "$make_certs" "$tls" $name
done
admin=$(bash "$pg_cluster" start "$work/db" "$schema" "$tls" store.test) || fail "the test's PostgreSQL did not start"
port=$(sed 's/.*port=\([0-9]*\).*/\1/' <<<"$admin")
psql_() { psql -X -q -At -v ON_ERROR_STOP=1 "$@"; }
psql_ "$admin" -c 'CREATE ROLE "web1.hosts.test" LOGIN IN ROLE alert_host' -c 'CREATE ROLE "web2.hosts.test" LOGIN IN ROLE alert_host'
# HOST with CERT's certificate, over TCP: libpq's connection string.
as() {
  local user=$1 cert=${2:-$1} mode=${3:-verify-full}
  echo "host=store.test hostaddr=127.0.0.1 port=$port dbname=alerts user=$user sslmode=$mode" \
       "sslrootcert=$tls/ca.pem sslcert=$tls/$cert.pem sslkey=$tls/$cert.key"
}

# Refused: another host's certificate, no certificate, no TLS, a role that
# is no host, a store under another name.
refused() {
  local what=$1 conninfo=$2 said=$3 out
  if out=$(psql_ "$conninfo" -c "SELECT 1" 2>&1); then fail "$what: let in"; fi
  grep -q "$said" <<<"$out" || fail "$what: $out"
  echo "refused, $what: ${said}"
}
refused "web1's certificate as web2" "$(as web2.hosts.test web1.hosts.test)" 'certificate authentication failed for user "web2.hosts.test"'
refused "no certificate" "host=store.test hostaddr=127.0.0.1 port=$port dbname=alerts user=web1.hosts.test sslmode=verify-full sslrootcert=$tls/ca.pem sslcert=/nonexistent sslkey=/nonexistent" \
  'connection requires a valid client certificate'
refused "no TLS" "host=127.0.0.1 port=$port dbname=alerts user=web1.hosts.test sslmode=disable" 'no pg_hba.conf entry'
refused "the loader's role over TCP" "$(as loader web1.hosts.test)" 'no pg_hba.conf entry'
refused "a store under another name" \
  "host=127.0.0.1 port=$port dbname=alerts user=web1.hosts.test sslmode=verify-full sslrootcert=$tls/ca.pem sslcert=$tls/web1.hosts.test.pem sslkey=$tls/web1.hosts.test.key" \
  'does not match host name'

# web1's log, a line of it naming another sender: stored as web1's.
mkdir "$work/web1"
printf '%s\n' '{"time":"2026-12-26T10:00:00.000Z","shortValue":1,"longValue":2,"firstText":"a","secondText":"b","thirdText":"c","listText":"d","writer":"3131313131313131","seq":1}' \
  '{"time":"2026-12-26T10:00:01.000Z","shortValue":1,"longValue":2,"firstText":"a","secondText":"b","thirdText":"c","listText":"d","writer":"3131313131313131","seq":2,"sender":"web2.hosts.test"}' \
  >"$work/web1/alertlog.jsonl"
"$loader" --once --db "$(as web1.hosts.test)" --log "$work/web1/alertlog.jsonl" || fail "alert-loader as web1 over TLS"
[ "$(psql_ "$admin" -c "SELECT sender, count (*) FROM alerts GROUP BY sender")" = "web1.hosts.test|2" ] \
  || fail "web1's log is not stored as web1's: $(psql_ "$admin" -c "SELECT sender, seq FROM alerts")"
echo "web1's log loaded as web1.hosts.test over TLS (verify-full, its certificate)"

# As the host's unit runs it: the connection from libpq's environment alone.
printf '%s\n' '{"time":"2026-12-26T10:00:02.000Z","shortValue":1,"longValue":2,"firstText":"a","secondText":"b","thirdText":"c","listText":"d","writer":"3131313131313131","seq":3}' \
  >>"$work/web1/alertlog.jsonl"
env PGHOST=store.test PGHOSTADDR=127.0.0.1 PGPORT="$port" PGDATABASE=alerts PGUSER=web1.hosts.test PGSSLMODE=verify-full \
  PGSSLROOTCERT="$tls/ca.pem" PGSSLCERT="$tls/web1.hosts.test.pem" PGSSLKEY="$tls/web1.hosts.test.key" \
  "$loader" --once --log "$work/web1/alertlog.jsonl" || fail "alert-loader with libpq's environment"
[ "$(psql_ "$admin" -c "SELECT count (*) FROM alerts WHERE sender = 'web1.hosts.test'")" = 3 ] || fail "the third alert not stored"
echo "and with the connection in libpq's environment, as the host's unit gives it"
