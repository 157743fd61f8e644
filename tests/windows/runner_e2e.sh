#!/usr/bin/env bash
# tolm-host.exe under Wine against the real COM runtime: the alert log server
# registered by its own DllRegisterServer, the module loaded by ACE from the
# shipped svc.conf. Usage: runner_e2e.sh BIN_DIR SOURCE_DIR
set -euo pipefail
bin=$1 source=$2
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/prefix.sh"
work=$(mktemp -d)
cleanup() {
  (cd "$bin" && wine regsvr32 /u /s AlertLog.dll && wine AlertLog.exe /UnregServer) || true
  rm -rf "$work"
}
trap cleanup EXIT
fail_details() { echo "--- out"; cat "$work/out"; echo "--- err"; cat "$work/err"; }

# A local server of an earlier test, still lingering, would take this test's
# alerts: Wine prefers a running local server to the DLL.
server_gone() {
  for _ in $(seq 1 150); do prefix_runs 'AlertLog.exe -Embedding' || return 0; sleep 0.1; done
  return 1
}
# One left hung by an earlier run (Wine frees nothing a dead client held)
# is ended, and with it rpcss, which would keep its class registered.
if ! server_gone; then
  wine taskkill /f /im AlertLog.exe >/dev/null 2>&1 || true
  wine taskkill /f /im rpcss.exe >/dev/null 2>&1 || true
  server_gone || fail "an AlertLog.exe of an earlier test still runs"
fi
svc_conf=$(winepath -w "$source/svc.conf") && [ -n "$svc_conf" ] || fail "winepath"
(cd "$bin" && wine regsvr32 /s AlertLog.dll) || fail "regsvr32"

{
  for i in $(seq 1 120); do
    printf '{"shortValue":%d,"longValue":-%d,"firstText":"id-%d","secondText":"b","thirdText":"c","textList":["x","y"]}\n' \
      $((i % 2 ? 65535 : i)) "$i" "$i"
    [ $((i % 40)) -eq 0 ] && printf '{"type":513}\nnot json\n'
  done
} >"$work/in.jsonl"

status=0
(cd "$work" && ALERTLOG_FILE=alerts.jsonl wine "$bin/tolm-host.exe" -q -t 4 -f "$svc_conf" in.jsonl \
   >out 2>err) || status=$?
tr -d '\r' <"$work/out" >"$work/out.txt"
[ "$status" -eq 2 ] || fail "exit status $status, expected 2 (bad lines)"
for line in "delivered:   120" "undelivered: 0" "refused:     0" "not routed:  3" "bad lines:   3"; do
  grep -qx "$line" "$work/out.txt" || fail "summary lacks '$line'"
done
grep -q "in.jsonl:42: not JSON" "$work/err" || fail "bad line 42 not reported"
[ "$(wc -l <"$work/alerts.jsonl")" -eq 120 ] || fail "$(wc -l <"$work/alerts.jsonl") lines in the alert log"
[ "$(alert_field firstText "$work/alerts.jsonl" | grep '^id-' | sort -u | wc -l)" -eq 120 ] || fail "ids not each once"
[ "$(jq -Rc 'fromjson? | select(.firstText == "id-1") | [.shortValue, .longValue, .secondText, .thirdText, .listText]' \
    "$work/alerts.jsonl")" = '[65535,-1,"b","c","x"]' ] || fail "alert 1 not as sent"

# Host threads in the MTA and in an STA: ThreadingModel Both gives each its object directly.
for kind in mta sta; do
  rm -f "$work/alerts.jsonl"
  (cd "$work" && ALERTLOG_FILE=alerts.jsonl wine "$bin/tolm-host.exe" -q -t 3 -A $kind -f "$svc_conf" in.jsonl \
     >out 2>err) || true
  tr -d '\r' <"$work/out" >"$work/out.txt"
  grep -qx "delivered:   120" "$work/out.txt" || fail "host threads in the $kind"
  [ "$(wc -l <"$work/alerts.jsonl")" -eq 120 ] || fail "alert log after the $kind run"
done

# Texts in the host threads' code page (Windows-1252 here): what it lacks
# becomes '?', counted, never a look-alike ("Lodz", "ABC123", "Omega").
printf '%s\n' '{"shortValue":1,"longValue":1,"firstText":"Łódź Gdańsk","secondText":"ＡＢＣ","thirdText":"café","textList":["Ωmega"]}' \
  '{"shortValue":1,"longValue":2,"firstText":"café €","secondText":"","thirdText":"","textList":[]}' >"$work/texts.jsonl"
rm -f "$work/alerts.jsonl"
(cd "$work" && ALERTLOG_FILE=alerts.jsonl wine "$bin/tolm-host.exe" -q -f "$svc_conf" texts.jsonl >out 2>err) \
  || fail "texts in the code page: exit status $?"
tr -d '\r' <"$work/out" >"$work/out.txt"
grep -q "texts.jsonl:1: a text has characters that the ANSI code page 1252 lacks" "$work/err" \
  || fail "the lost characters not said (is the prefix's code page 1252?): $(cat "$work/err")"
grep -qx "texts with '?': 4" "$work/out.txt" || fail "texts changed by the code page, not counted: $(grep texts "$work/out.txt")"
got=$(jq -c '[.firstText, .secondText, .thirdText, .listText]' "$work/alerts.jsonl" | tr '\n' ' ')
[ "$got" = '["?ód? Gda?sk","???","cafe?","?mega"] ["café €","","",""] ' ] || fail "texts in Windows-1252: $got"

# Host threads outside COM, long enough to outlast per-load leaks: each alert
# opens and closes COM in the process, and with it the server's DLL.
for i in $(seq 1 5000); do
  printf '{"shortValue":1,"longValue":%d,"firstText":"n-%d","secondText":"","thirdText":"","textList":[]}\n' "$i" "$i"
done >"$work/many.jsonl"
for threads in 1 4; do
  # What a crash in the middle of a line leaves: the server ends it before its first line.
  printf '{"torn":' >"$work/alerts.jsonl"
  status=0
  (cd "$work" && ALERTLOG_FILE=alerts.jsonl wine "$bin/tolm-host.exe" -q -t $threads -f "$svc_conf" many.jsonl \
     >out 2>err) || status=$?
  tr -d '\r' <"$work/out" >"$work/out.txt"
  [ "$status" -eq 0 ] || fail "5000 alerts on $threads thread(s) outside COM: exit status $status"
  grep -qx "delivered:   5000" "$work/out.txt" || fail "5000 alerts on $threads thread(s) outside COM"
  ids=$(alert_field firstText "$work/alerts.jsonl" | grep '^n-' | sort -u | wc -l)
  other=$(other_lines "$work/alerts.jsonl")
  [ "$ids" -eq 5000 ] && [ "$(alert_lines "$work/alerts.jsonl")" -eq 5000 ] && [ "$other" -eq 1 ] \
    || fail "5000 alerts not each once in the log ($threads thread(s)): $(wc -l <"$work/alerts.jsonl") lines, $ids ids, $other other lines"
  [ "$(head -n 1 "$work/alerts.jsonl")" = '{"torn":' ] || fail "the torn line was not ended first"
done

# Two host processes with the DLL on one log: Wine appends by position, so
# without the server's lock their lines tore and went missing.
for host in a b; do
  awk -v host=$host 'BEGIN { for (i = 1; i <= 20000; i++) {
    pad = sprintf ("%*s", i % 300, ""); gsub (/ /, "s", pad)
    printf "{\"shortValue\":3,\"longValue\":%d,\"firstText\":\"%s-%d\",\"secondText\":\"%s\",\"thirdText\":\"\",\"textList\":[]}\n", i, host, i, pad } }' \
    >"$work/$host.jsonl"
done
rm -f "$work/both.jsonl"
pids=()
for host in a b; do
  (cd "$work" && ALERTLOG_FILE=both.jsonl timeout 600 wine "$bin/tolm-host.exe" -q -t 4 -A mta -f "$svc_conf" $host.jsonl \
     >out-$host 2>err-$host) &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
[ "$status" -eq 0 ] || fail "two hosts with the DLL on one log: exit status $status"
lines=$(wc -l <"$work/both.jsonl")
ids=$(alert_field firstText "$work/both.jsonl" | grep '^[ab]-' | sort -u | wc -l)
other=$(other_lines "$work/both.jsonl")
# Each host a writer of its own, each of its 20,000 lines with a seq of its own.
writers=$(writers_lines "$work/both.jsonl")
[ "$lines" -eq 40000 ] && [ "$ids" -eq 40000 ] && [ "$other" -eq 0 ] && [ "$writers" = "20000 20000 " ] \
  || fail "two hosts on one log: $lines lines, $ids ids, $other torn, lines per writer: $writers"

# Unregistered: every alert undelivered, each with its creation line.
(cd "$bin" && wine regsvr32 /u /s AlertLog.dll) || fail "regsvr32 /u"
(cd "$work" && ALERTLOG_FILE=alerts2.jsonl wine "$bin/tolm-host.exe" -q -f "$svc_conf" in.jsonl \
   >out 2>err) || true
tr -d '\r' <"$work/out" >"$work/out.txt"
grep -qx "undelivered: 120" "$work/out.txt" || fail "not undelivered without the server"
[ "$(grep -c 'CoCreateInstance failedrc=80040154' "$work/err")" -eq 120 ] || fail "creation lines"

# Hosts at once against AlertLog.exe, unprimed, with Wine's differences
# recorded: outproc_test's ServesHostsThatStartAtOnceAndEndsAfterItsLastObject.
echo "windows runner end to end: passed"
