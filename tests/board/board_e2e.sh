#!/usr/bin/env bash
# alert-board against a PostgreSQL of the test's own over TLS, as a browser
# would reach it (curl, with the site's CA): a reader logs in with their own
# role, a wrong password and a role that is no reader are refused; the last
# alerts come back as the store holds them (the hostile ones too), page by
# page and filtered; the alarm load is what the store's functions say; a
# new alert arrives on the live view; a bad parameter is a 400; the page
# runs nothing but the board's own scripts.
# Usage: board_e2e.sh BIN_DIR SOURCE_DIR SCHEMA_SQL
set -euo pipefail
bin=$1 source=$2 schema=$3
source "$(dirname "$0")/setup.sh"

# Its options: --help and --version on standard output, a bad one named.
"$bin/alert-board" --help >"$work/help" || fail "--help failed"
[ "$(head -n 1 "$work/help")" = "usage: alert-board --store CONNINFO --cert FILE --key FILE [options]" ] || fail "--help: $(head -n 1 "$work/help")"
grep -q -- "--port N          (default 8443)" "$work/help" || fail "--help does not give the default port"
step "--version" test "$("$bin/alert-board" --version)" = "alert-board (COMEventHandler $(sed -n 's/^project(COMEventHandler VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt"))"
while IFS='|' read -r args said; do
  set +e
  # shellcheck disable=SC2086
  "$bin/alert-board" --store x --cert x --key x $args 2>"$work/said"
  status=$?
  set -e
  [ "$status" = 2 ] || fail "alert-board $args: exit $status, not 2"
  [ "$(cat "$work/said")" = "alert-board: $said (see --help)" ] || fail "alert-board $args said: $(cat "$work/said")"
done <<'ROWS'
--port 0|--port 0: not a number in its range
--port 65536|--port 65536: not a number in its range
--idle 604801|--idle 604801: not a number in its range
--idle 59|--idle 59: not a number in its range
--views x|--views x: not a number in its range
--timeout 99|--timeout 99: not a number in its range
--colour red|unknown option --colour
--port|--port needs a value
ROWS
get() { curl -sS --cacert "$work/tls/ca.pem" --resolve "board.test:$bport:127.0.0.1" -b "$work/cookies" -c "$work/cookies" "$@"; }
status() { get -o "$work/body" -w '%{http_code}' "$@"; }
answers() { get -o /dev/null "$url/" 2>/dev/null; }
wait_until 10 "the board answering" answers

step "the page, with its policy" test "$(get -D - -o /dev/null "$url/" | tr -d '\r' | grep -i '^content-security-policy:')" \
  = "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"
[ "$(status "$url/api/alerts")" = 401 ] || fail "alerts shown to nobody"
[ "$(status --data-urlencode user=alice --data-urlencode password=wrong "$url/login")" = 401 ] || fail "a wrong password let in"
grep -q '"the store refused the login"' "$work/body" || fail "the refusal said: $(cat "$work/body")"
grep -q 'alice could not log in: .*password authentication failed for user "alice"' "$work/board.err" \
  || fail "the board's log does not say why the store refused alice: $(cat "$work/board.err")"
[ "$(status --data-urlencode user=mallory --data-urlencode password=x "$url/login")" = 401 ] || fail "a role that is no reader let in"
[ "$(status -H "Origin: https://evil.test" --data-urlencode user=alice --data-urlencode "password=alice's secret" "$url/login")" = 403 ] \
  || fail "a login from another site's page taken"
[ "$(status --data-urlencode user=alice --data-urlencode "password=alice's secret" "$url/login")" = 200 ] || fail "alice refused: $(cat "$work/body")"
grep -q 'alice' "$work/cookies" && fail "the cookie names the user"
grep -q 'HttpOnly' "$work/cookies" || fail "the cookie is not HttpOnly"

# The last alerts, as stored: newest first, the hostile texts byte for byte.
get "$url/api/alerts?limit=2" >"$work/alerts.json"
step "the newest first" test "$(jq -r '[.alerts[].seq] | join(",")' "$work/alerts.json")" = "1,40"
test "$(jq -r '.alerts[0].first_text' "$work/alerts.json")" = "$(psql_ -c "SELECT first_text FROM alerts WHERE writer = '6262626262626262'")" \
  || fail "a hostile text changed on its way"
test "$(jq -r '.alerts[0].list_text' "$work/alerts.json")" = "$(psql_ -c "SELECT list_text FROM alerts WHERE writer = '6262626262626262'")" \
  || fail "a right-to-left text changed on its way"
before=$(jq -r '.alerts[1] | "before=\(.time)&writer=\(.writer)&seq=\(.seq)"' "$work/alerts.json")
step "paging back" test "$(get "$url/api/alerts?limit=3&$before" | jq -r '[.alerts[].seq] | join(",")')" = "39,38,37"
step "a plant" test "$(get "$url/api/alerts?plant=P2" | jq '.alerts | length')" = 1
step "a host" test "$(get "$url/api/alerts?host=10.0.0.7&limit=200" | jq '.alerts | length')" = 40
step "a text" test "$(get --get --data-urlencode 'q=ONERROR' "$url/api/alerts" | jq -r '.alerts[].plant')" = P2

# The alarm load, as the store's functions give it.
range="since=2027-01-02T08:00:00Z&until=2027-01-02T10:00:00Z"
get "$url/api/load?$range&plant=P1" >"$work/load.json"
step "the load's figures" test "$(jq -cS '.figures[0]' "$work/load.json")" \
  = "$(psql_ -c "SELECT row_to_json (f) FROM alarm_load_figures ('2027-01-02 08:00+00', '2027-01-02 10:00+00', 'P1') f" | jq -cS .)"
step "the floods" test "$(jq -c '[.floods[] | [.periods, .alerts, .peak]]' "$work/load.json")" = "[[2,40,29]]"
step "the chatter" test "$(jq -r '.chatter[0].alarm' "$work/load.json")" = '["pump trip", "tag"]'
step "periods" test "$(jq '.periods | length' "$work/load.json")" = 12

# Chattering alarms that take the store too long are said so; the other
# figures stand.
psql_ -c "ALTER FUNCTION alarm_chatter (timestamptz, timestamptz, text) RENAME TO alarm_chatter_kept" \
      -c "CREATE FUNCTION alarm_chatter (since timestamptz, until timestamptz, for_plant text DEFAULT NULL)
          RETURNS TABLE (plant text, alarm text, most_in_60s bigint, alerts bigint) LANGUAGE sql AS
          'SELECT NULL::text, NULL::text, NULL::bigint, NULL::bigint FROM pg_sleep (3)'"
get "$url/api/load?$range&plant=P1" >"$work/slow.json"
step "a slow chatter said" test "$(jq -r '.chatter_said' "$work/slow.json")" \
  = "the store took longer than 2 s for this range's chattering alarms: choose a shorter range or a plant"
step "the figures beside it" test "$(jq -c '.figures[0].alerts' "$work/slow.json")" = 40
psql_ -c "DROP FUNCTION alarm_chatter (timestamptz, timestamptz, text)" \
      -c "ALTER FUNCTION alarm_chatter_kept (timestamptz, timestamptz, text) RENAME TO alarm_chatter"

# Bad parameters: each a 400 that says which.
for bad in "api/alerts?limit=0" "api/alerts?limit=x" "api/load?since=yesterday" "api/alerts?before=2027-01-02T08:00:00Z" \
           "api/load?since=2027-01-02T10:00:00Z&until=2027-01-02T08:00:00Z" "api/load?since=2027-13-02T10:00:00Z"; do
  [ "$(status "$url/$bad")" = 400 ] || fail "$bad: $(cat "$work/body")"
done

# The live view: an alert committed now arrives.
get -N "$url/api/live" >"$work/live" 2>/dev/null &
live_pid=$!
sleep 1
psql_ -c "INSERT INTO alerts (writer, seq, time, short_value, long_value, first_text, second_text, third_text, list_text, sender, line)
          VALUES ('6363636363636363', 1, now (), 1, 1, 'new one', 'P1', 'A1', 'tag', '10.0.0.9', 'new')"
started=$(date +%s.%N)
wait_until 10 "the new alert on the live view" grep -q '"new one"' "$work/live"
echo "the new alert arrived in $(echo "$(date +%s.%N) - $started" | bc) s"
# More at once than a view is sent: it is told to read the newest again.
psql_ -c "INSERT INTO alerts (writer, seq, time, short_value, long_value, first_text, second_text, third_text, list_text, sender, line)
          SELECT '6464646464646464', g, now (), 1, 1, 'many', 'P1', 'A1', 'tag', '10.0.0.9', 'many' FROM generate_series (1, 600) g"
behind() { grep -qx 'event: behind' "$work/live"; }
wait_until 10 "a view told it is behind" behind
kill "$live_pid"

[ "$(status -d "" "$url/logout")" = 200 ] || fail "logout: $(cat "$work/body")"
[ "$(status "$url/api/me")" = 401 ] || fail "still logged in after logging out"
kill -TERM "$board_pid"
wait "$board_pid" || fail "the board ended badly on SIGTERM"
board_pid=
grep -q "alice's secret" "$work/board.err" && fail "a password in the board's log"
echo "board: logins, alerts, load, live view and parameters as they should be"
