# Sourced by the Windows tests: processes of this Wine prefix only, so that
# another prefix's Wine on the same machine (another test run, another user)
# is neither waited for nor taken for ours.
# shellcheck shell=bash

# prefix_pids PATTERN: the ids of this prefix's processes whose command line matches.
prefix_pids() {
  local mine=${WINEPREFIX:-$HOME/.wine} pid theirs
  for pid in $(pgrep -f "$1"); do
    theirs=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | sed -n 's/^WINEPREFIX=//p') || continue
    [ "${theirs:-$HOME/.wine}" = "$mine" ] && echo "$pid"
  done
  return 0
}
# prefix_runs PATTERN: whether one of them runs.
prefix_runs() { [ -n "$(prefix_pids "$1")" ]; }
