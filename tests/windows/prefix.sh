# Sourced by the Windows tests: processes of this Wine prefix only, so that
# another prefix's Wine on the same machine (another test run, another user)
# is neither waited for nor taken for ours.
# shellcheck shell=bash

# prefix_pids PATTERN: the ids of this prefix's processes whose command line matches.
prefix_pids() {
  local mine=${WINEPREFIX:-$HOME/.wine} pid theirs
  for pid in $(pgrep -f "$1"); do
    theirs=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | sed -n 's/^WINEPREFIX=//p') || continue
    [ "${theirs:-$HOME/.wine}" = "$mine" ] && echo "$pid"
  done
  return 0
}
# prefix_runs PATTERN: whether one of them runs.
prefix_runs() { [ -n "$(prefix_pids "$1")" ]; }

# prefix_make: a new prefix at $WINEPREFIX. No display here: COM's
# single-threaded apartments still need their window, so the null driver.
# Needs quiet (scripts/quiet.sh).
prefix_make() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  quiet "wineboot" wineboot -i
  wineserver -w
  quiet "the null display driver" wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
  wineserver -w
}
