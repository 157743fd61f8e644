# The board's tests' common ground, sourced: a store of the test's own over
# TLS with a reader (alice), a role that is no reader (mallory) and alerts of
# two plants, the hostile texts among them; the board over it at $url
# (https://board.test:PORT, the site's CA in $work/tls); psql_ as the owner.
# Needs bin, source and schema set; all of it goes at exit.
source "$source/tests/lib.sh"
pg_cluster=$source/tests/store/pg_cluster.sh
work=$(mktemp -d)
chmod 755 "$work"
board_pid=
cleanup() {
  local status=$?
  [ -z "$board_pid" ] || kill "$board_pid" 2>/dev/null || true
  [ $status -eq 0 ] || { echo "--- the board said:"; cat "$work/board.err" 2>/dev/null || true; }
  bash "$pg_cluster" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
for name in ca "cert store.test" "cert board.test"; do
  bash "$source/deploy/rsyslog/make-certs.sh" "$work/tls" $name >/dev/null 2>&1 || fail "make-certs.sh $name"
done
admin=$(bash "$pg_cluster" start "$work/db" "$schema" "$work/tls" store.test) || fail "the test's PostgreSQL did not start"
pg_port=$(sed 's/.*port=\([0-9]*\).*/\1/' <<<"$admin")
psql_() { psql -X -q -At -v ON_ERROR_STOP=1 "$admin" "$@"; }
psql_ -c "CREATE ROLE alice LOGIN PASSWORD 'alice''s secret' IN ROLE alert_reader" -c "CREATE ROLE mallory LOGIN PASSWORD 'x'"

# Alerts of two plants, the hostile texts among them.
psql_ <<'SQL'
INSERT INTO alerts (writer, seq, time, short_value, long_value, first_text, second_text, third_text, list_text, sender, line)
SELECT '6161616161616161', g, timestamptz '2027-01-02 08:00:00+00' + g * interval '20 seconds', g, -g,
       'pump trip', 'P1', 'A1', 'tag', '10.0.0.7', 'line ' || g FROM generate_series (1, 40) g;
INSERT INTO alerts (writer, seq, time, short_value, long_value, first_text, second_text, third_text, list_text, sender, line)
VALUES ('6262626262626262', 1, '2027-01-02 09:00:00+00', 1, 2, '<script>window.canary = 1</script>', 'P2',
        '"><img src=x onerror="window.canary = 2">', E'\u202eevil\u202c 漢字 🚨', '10.0.0.8', 'hostile');
SQL

bport=$(( 20000 + RANDOM % 30000 ))
"$bin/alert-board" --store "host=store.test hostaddr=127.0.0.1 port=$pg_port dbname=alerts sslmode=verify-full sslrootcert=$work/tls/ca.pem" \
  --cert "$work/tls/board.test.pem" --key "$work/tls/board.test.key" --port "$bport" 2>"$work/board.err" &
board_pid=$!
url=https://board.test:$bport
