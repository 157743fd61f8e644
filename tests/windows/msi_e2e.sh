#!/usr/bin/env bash
# The MSI as a deployer uses it, in a fresh Wine prefix: deploy/README's
# Windows blocks run as printed (install, upgrade, uninstall), a silent install
# that registers the in-process server and appends its folder to the machine's
# PATH, a host in a folder of its own that finds the module there with no step
# of its own, a rebuilt same version that
# replaces the installed one, AlertLog.exe registered by hand and kept with its
# settings across an upgrade, a downgrade refused, an upgrade refused while
# a host runs and one that waits for AlertLog.exe, uninstalls that leave
# no file, class, type library, settings key or part of PATH (the PATH exact,
# one that ends in ; too) and nothing to a restart; the store's
# loader set up as the README says, loading a host's log into a store of the
# test's own as a service across an upgrade, and the README's purge after
# the uninstall. Our tolm-host.exe and
# TolmCommon.dll stand in for the user's host.
# Usage: msi_e2e.sh BUILD_DIR SOURCE_DIR     (the README is BUILD_DIR's)
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")
source "$source/scripts/lib.sh"
source "$source/tests/lib.sh"
source "$source/tests/doc_blocks.sh"
export WINEPREFIX=$build/msi-prefix WINEDEBUG=-all
work=$(mktemp -d)
chmod 755 "$work"  # the store's cluster runs as another user
pg_cluster=$source/tests/store/pg_cluster.sh
cleanup() { wineserver -k 2>/dev/null || true; bash "$pg_cluster" stop "$work/db" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
fail_details() { tail -n 5 "$work"/err 2>/dev/null; }
clsid='{64417EAE-2E0E-45E8-A8C1-03284E3D3587}'
class="HKCR\\CLSID\\$clsid"
typelib='HKCR\TypeLib\{0767136A-3E25-4232-9356-AA9549A06A62}'
settings='HKLM\SOFTWARE\COMEventHandler\AlertLog'
products='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
module_dir='C:\Program Files\COMEventHandler\'
readme=$build/deploy/README.md

# The MSIs of three builds: 1.0.0, the same version rebuilt, 1.0.1.
for v in 1.0.0 1.0.0-rebuilt 1.0.1; do
  quiet "the $v MSI" bash "$source/windows/build-msi.sh" "$build" "${v%-rebuilt}" "$work/$v.msi"
done

has_key() { wine reg query "$1" >/dev/null 2>&1; }
# value KEY NAME: a value's data; a query that fails is tried twice more
# (under load, a query as the prefix's server restarts can fail).
value() {
  local out=
  for _ in 1 2 3; do out=$(wine reg query "$1" /v "$2" 2>/dev/null) && break; sleep 1; done
  tr -d '\r' <<<"$out" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
msi() {  # msi /i|/x FILE: silent, with a log to show when it fails
  local rc=0
  wine msiexec "$1" "$(winepath -w "$2")" /qn /l*v "$(winepath -w "$work/msi.log")" >/dev/null 2>&1 || rc=$?
  wineserver -w
  return $rc
}
# doc_run NAME: the README's block NAME, as printed, a line at a time as an
# administrator types them, in the folder $work/doc; the first that fails fails it.
doc_run() {
  local line
  mkdir -p "$work/doc"
  # Each line from a batch file: cmd takes it as typed (a line on wine's
  # command line would reach cmd with its quotes escaped, as C would).
  while IFS= read -r line; do
    printf '%s\r\n' "$line" >"$work/doc/line.cmd"
    (cd "$work/doc" && wine cmd /c line.cmd >>"$work/doc.out" 2>&1) || fail "the README's block $1, at: $line: $(cat "$work/doc.out")"
  done < <(doc_block "$readme" "$1")
  wineserver -w
}
# doc_msi NAME FILE: doc_run NAME where COMEventHandler.msi is FILE.
doc_msi() {
  mkdir -p "$work/doc"
  cp "$2" "$work/doc/COMEventHandler.msi"
  doc_run "$1"
}
machine_path() { value "$environment" PATH; }
path_is() {  # path_is WHEN EXPECTED
  [ "$(machine_path)" = "$2" ] || fail "the machine PATH $1: $(machine_path), not $2"
}
# A file in use is replaced or removed at the next restart: none may be.
no_restart_pending() {
  ! wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations >/dev/null 2>&1 \
    || fail "$1 left files to a restart: $(value 'HKLM\System\CurrentControlSet\Control\Session Manager' PendingFileRenameOperations)"
}
installed() {  # the installed products named COMEventHandler, with their versions
  wine reg query "$products" /s 2>/dev/null | tr -d '\r' \
    | awk '/^HKEY/ {key=$0} /DisplayName.*COMEventHandler/ {print key}' | while read -r key; do
        value "$key" DisplayVersion
      done
}
source "$(dirname "$0")/prefix.sh"
server_gone() { for _ in $(seq 1 100); do prefix_runs 'AlertLog.exe' || return 0; sleep 0.2; done; }

rm -rf "$WINEPREFIX"
prefix_make
# Every Windows block of the README is run below.
[ "$(doc_blocks "$readme" | awk '$2 == "wine" { print $3 }' | tr '\n' ' ')" = "windows-install windows-upgrade windows-uninstall windows-purge windows-loader " ] \
  || fail "the README's Windows blocks are now: $(doc_blocks "$readme" | awk '$2 == "wine"')"
# A machine PATH of the site's own, which the MSI appends to and gives back.
step "a site's PATH" wine reg add "$environment" /v PATH /t REG_EXPAND_SZ /d '%SystemRoot%\system32;%SystemRoot%;C:\Site Tools' /f
path_before=$(machine_path)

doc_msi windows-install "$work/1.0.0.msi"
path_is "after the install" "$path_before;$module_dir"
dir="$WINEPREFIX/drive_c/Program Files/COMEventHandler"
for f in COMEventHandler.dll AlertLog.dll AlertLog.exe alert-loader.exe libpq.dll svc.conf README.md LICENSE CHANGELOG.md THIRD-PARTY-NOTICES.txt; do
  [ -f "$dir/$f" ] || fail "$f not installed"
done
[ "$(value "$class\\InprocServer32" ThreadingModel)" = Both ] || fail "the DLL is not registered (ThreadingModel Both)"
value "$class\\InprocServer32" '(Default)' | grep -qi 'Program Files\\COMEventHandler\\AlertLog.dll' \
  || wine reg query "$class\\InprocServer32" 2>/dev/null | tr -d '\r' | grep -qi 'Program Files\\COMEventHandler\\AlertLog.dll' \
  || fail "server path: $(wine reg query "$class\\InprocServer32" 2>&1 | tr -d '\r')"
[ "$(installed)" = 1.0.0 ] || fail "installed products: $(installed)"
# The store's loader, a service started at boot; started by the install, it
# stops at once, saying it has no connection yet.
# (Wine's sc has no qc: the service's key says it.)
service_key='HKLM\System\CurrentControlSet\Services\AlertLoader'
service() { wine reg query "$service_key" 2>&1 | tr -d '\r'; }
[ "$(value "$service_key" ImagePath)" = 'C:\Program Files\COMEventHandler\alert-loader.exe --service' ] \
  || fail "the AlertLoader service: $(service)"
[ "$(value "$service_key" Start)" = 0x2 ] || fail "the AlertLoader service does not start at boot: $(service)"
loader_log="$WINEPREFIX/drive_c/users/Public/COMEventHandler/alert-loader.log"
said_no_connection() { grep -q 'no connection to the store' "$loader_log" 2>/dev/null; }
wait_until 30 "the unconfigured service said nothing" said_no_connection
wine sc query AlertLoader | tr -d '\r' | grep -q 'SERVICE_EXIT_CODE *: 2 ' || fail "the unconfigured service: $(wine sc query AlertLoader)"

# The service told where the store is, as the README says, with the host's
# files from the CA. The store is the test's own, known to this machine by
# its address only: the test adds hostaddr to the README's connection.
step "make-certs.sh ca" bash "$source/deploy/rsyslog/make-certs.sh" "$work/tls" ca
for name in store.example.net win1.hosts.example.net; do
  step "make-certs.sh cert $name" bash "$source/deploy/rsyslog/make-certs.sh" "$work/tls" cert $name
done
mkdir -p "$work/doc"
cp "$work/tls/ca.pem" "$work/tls/win1.hosts.example.net.pem" "$work/tls/win1.hosts.example.net.key" "$work/doc/"
admin=$(bash "$pg_cluster" start "$work/db" "$build/deploy/store/schema.sql" "$work/tls" store.example.net) \
  || fail "the test's PostgreSQL did not start"
psql -X -q -v ON_ERROR_STOP=1 "$admin" -c 'CREATE ROLE "win1.hosts.example.net" LOGIN IN ROLE alert_host'
stored() { psql -X -At "$admin" -c "SELECT count (*) FROM alerts WHERE sender = 'win1.hosts.example.net'"; }
mkdir -p "$WINEPREFIX/drive_c/Sites/host"
: >"$loader_log"
doc_run windows-loader
loader_settings='HKLM\SOFTWARE\COMEventHandler\AlertLoader'
[ "$(value "$loader_settings" LogFile)" = 'C:\Sites\host\alertlog.jsonl' ] || fail "LogFile: $(value "$loader_settings" LogFile)"
# Started as printed, it read its settings: the store's name is all it lacks.
loader_said() { grep -q "$1" "$loader_log" 2>/dev/null; }
wait_until 30 "the service did not try the store" loader_said 'could not translate host name "store.example.net"'
grep -q 'the service loads C:\\Sites\\host\\alertlog.jsonl' "$loader_log" || fail "the service: $(cat "$loader_log")"
port=$(sed 's/.*port=\([0-9]*\).*/\1/' <<<"$admin")
wine reg add "$loader_settings" /v Connection /f /d "$(value "$loader_settings" Connection) hostaddr=127.0.0.1 port=$port" >/dev/null
# The machine restarted: the service starts at boot with its new settings.
loader_restart() { wineserver -k 2>/dev/null || true; wine sc query AlertLoader >/dev/null; }
loader_restart

# The user's host in its own folder; the module's folder on its PATH.
host=$work/host
mkdir -p "$host"
for f in tolm-host.exe TolmCommon.dll libACE.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$build/bin/$f" "$host/"
done
run_host() {  # run_host LOG: the 36 examples, with ALERTLOG_FILE=LOG for the DLL
  local status=0
  (cd "$work" && ALERTLOG_FILE="$1" \
     wine "$host/tolm-host.exe" -q -f "$(winepath -w "$dir/svc.conf")" "$(winepath -w "$source/examples/alerts.jsonl")" \
     >out 2>err) || status=$?
  tr -d '\r' <"$work/out" >"$work/out.txt"
  [ "$status" -eq 0 ] || fail "host with the installed module: exit status $status"
  grep -qx "delivered:   36" "$work/out.txt" || fail "not every alert delivered: $(cat "$work/out.txt")"
}
run_host dll-alerts.jsonl
[ "$(wc -l <"$work/dll-alerts.jsonl")" -eq 36 ] || fail "the DLL's log holds $(wc -l <"$work/dll-alerts.jsonl") lines"
# The host's log, as the service's LogFile names it, into the store.
run_host 'C:\Sites\host\alertlog.jsonl'
stored_36() { [ "$(stored)" = 36 ]; }
wait_until 60 "the service stored $(stored) of the host's 36 alerts" stored_36

# A rebuilt 1.0.0 replaces the installed one.
msi /i "$work/1.0.0-rebuilt.msi" || fail "msiexec /i the rebuilt 1.0.0"
[ "$(installed)" = 1.0.0 ] || fail "after the rebuilt 1.0.0, installed: $(installed | tr '\n' ' ')"
[ -f "$dir/COMEventHandler.dll" ] || fail "the rebuilt 1.0.0 left no module"
path_is "after the rebuilt 1.0.0" "$path_before;$module_dir"

# AlertLog.exe registered by hand (a path with a space), then 1.0.1 over it.
exe_log="$(winepath -w "$work")\\exe alerts.jsonl"
wine "$dir/AlertLog.exe" /RegServer /LogFile "$exe_log" /Sync || fail "AlertLog.exe /RegServer"
# A host running (AlertLog.exe serves each of its alerts, and ends a few
# seconds after the last): the upgrade changes nothing and says why; right
# after the host's end, it waits for AlertLog.exe to end and upgrades.
mkfifo "$work/host.in"
(cd "$work" && exec wine "$host/tolm-host.exe" -q -f "$(winepath -w "$dir/svc.conf")" - <"$work/host.in" >running.out 2>&1) &
running_host=$!
exec 7>"$work/host.in"
# The runner hands its input on in batches of 256 lines: a batch now, one
# after the refused upgrade.
running_batch=256
batch_to_host() {
  awk -v from="$1" -v n=$running_batch 'BEGIN { for (i = from; i < from + n; i++)
    printf "{\"shortValue\":%d,\"longValue\":%d,\"firstText\":\"running host %d\",\"secondText\":\"s\",\"thirdText\":\"t\",\"textList\":[\"x\"]}\n", i, i, i }' >&7
}
batch_to_host 1
exe_lines() { wc -l 2>/dev/null <"$work/exe alerts.jsonl" || echo 0; }
exe_served() { [ "$(exe_lines)" = $running_batch ]; }
wait_until 60 "the running host's first batch is not in AlertLog.exe's log" exe_served
rc=0
# (No wait for the prefix's end here: the host runs on.)
wine msiexec /i "$(winepath -w "$work/1.0.1.msi")" /qn /l*v "$(winepath -w "$work/msi.log")" >/dev/null 2>&1 || rc=$?
# 1603 (fatal error), as a Unix exit status: its low byte.
[ "$rc" = $((1603 % 256)) ] || fail "the upgrade with a host running: exit status $rc, not 1603's $((1603 % 256))"
tr -d '\r' <"$work/msi.log" >"$work/msi.txt"
grep -Eq "^COMEventHandler is in use by (.*, )?tolm-host.exe \\(process [0-9]+\\)(, .*)?\\. Stop the hosts that use it, then run the installer again: nothing was changed\\.$" "$work/msi.txt" \
  || fail "the refused upgrade does not say why: $(grep -i 'in use\|WaitForRelease' "$work/msi.txt" | head -n 5)"
[ "$(installed)" = 1.0.0 ] || fail "after the refused upgrade, installed: $(installed | tr '\n' ' ')"
has_key "$class\\LocalServer32" || fail "the refused upgrade took AlertLog.exe's registration"
path_is "after the refused upgrade" "$path_before;$module_dir"
no_restart_pending "the refused upgrade"
kill -0 "$running_host" 2>/dev/null || fail "the host did not run across the refused upgrade"
batch_to_host $((running_batch + 1))
exec 7>&-
running_batch=$((running_batch * 2))
wait "$running_host" || fail "the running host: $(tr -d '\r' <"$work/running.out")"
prefix_runs 'AlertLog.exe' || fail "AlertLog.exe ended with its host: the upgrade below would not wait for it"
doc_msi windows-upgrade "$work/1.0.1.msi"
[ "$(installed)" = 1.0.1 ] || fail "after the upgrade, installed: $(installed | tr '\n' ' ')"
path_is "after the upgrade" "$path_before;$module_dir"
no_restart_pending "the upgrade"
has_key "$class\\LocalServer32" || fail "the upgrade took AlertLog.exe's registration"
! has_key "$class\\InprocServer32" || fail "the upgrade registered the DLL over AlertLog.exe"
has_key "$typelib" || fail "the upgrade took the type library's registration"
got=$(value "$settings" LogFile)
[ "$got" = "$exe_log" ] || fail "LogFile after the upgrade: '$got', not '$exe_log'"
got=$(value "$settings" Sync)
[ "$got" = 0x1 ] || fail "Sync after the upgrade: '$got'"
run_host unused.jsonl
[ "$(exe_lines)" -eq $((running_batch + 36)) ] || fail "AlertLog.exe's log holds $(exe_lines) lines, not the running host's $running_batch and 36"
[ ! -e "$work/unused.jsonl" ] || fail "the DLL served after the upgrade"
server_gone
# The service ran across the upgrade (started at the machine's boot): the
# new one keeps its settings and loads on (AlertLog.exe now writes the
# log: the service pointed there).
[ "$(value "$service_key" Start)" = 0x2 ] || fail "after the upgrade the AlertLoader service: $(service)"
wine reg add "$loader_settings" /v LogFile /f /d "$exe_log" >/dev/null
loader_restart
stored_all() { [ "$(stored)" = $((36 + running_batch + 36)) ]; }
wait_until 60 "after the upgrade the service stored $(stored) of $((36 + running_batch + 36)) alerts" stored_all
wineserver -w

# An older MSI does not replace a newer one.
if msi /i "$work/1.0.0.msi"; then fail "1.0.0 installed over 1.0.1"; fi
[ "$(installed)" = 1.0.1 ] || fail "after the refused downgrade, installed: $(installed | tr '\n' ' ')"

# Uninstalling removes the registered form, whichever it is.
check_removed() {
  [ ! -e "$dir" ] || fail "files left after uninstalling ($1): $(ls "$dir")"
  ! has_key "$class" || fail "the class key is left after uninstalling ($1): $(wine reg query "$class" /s 2>&1 | tr -d '\r')"
  ! has_key "$typelib" || fail "the type library is left after uninstalling ($1)"
  ! has_key "$settings" || fail "AlertLog.exe's settings are left after uninstalling ($1)"
  [ -z "$(installed)" ] || fail "still installed ($1): $(installed)"
  ! has_key "$service_key" || fail "the AlertLoader service is left after uninstalling ($1): $(service)"
  path_is "after uninstalling ($1)" "$path_before"
  no_restart_pending "uninstalling ($1)"
}
# AlertLog.exe still serving a host that has just ended: the uninstall
# waits for it and leaves nothing.
run_host unused.jsonl
prefix_runs 'AlertLog.exe' || fail "AlertLog.exe ended with its host: the uninstall below would not wait for it"
doc_msi windows-uninstall "$work/1.0.1.msi"
prefix_runs 'AlertLog.exe' && fail "AlertLog.exe runs after the uninstall"
check_removed "AlertLog.exe registered"
# What the uninstall leaves, the README's purge takes.
has_key "$loader_settings" || fail "the uninstall took the loader's settings, which the README says it leaves"
doc_run windows-purge
! has_key "$loader_settings" || fail "the purge left the loader's settings"
[ ! -e "$WINEPREFIX/drive_c/ProgramData/COMEventHandler" ] || fail "the purge left $(ls "$WINEPREFIX/drive_c/ProgramData/COMEventHandler")"
# A PATH that ends in a separator, given back with it.
wine reg add "$environment" /v PATH /t REG_EXPAND_SZ /d "$path_before;" /f >/dev/null
path_before="$path_before;"
msi /i "$work/1.0.1.msi" || fail "msiexec /i 1.0.1 after the uninstall"
path_is "after an install onto a PATH that ends in ;" "$path_before$module_dir;"
[ "$(value "$class\\InprocServer32" ThreadingModel)" = Both ] || fail "a new install did not register the DLL"
msi /x "$work/1.0.1.msi" || fail "msiexec /x with the DLL registered"
check_removed "the DLL registered"
echo "MSI install, the loader's service into a store across an upgrade, upgrades, host runs, uninstalls, purge: passed"
