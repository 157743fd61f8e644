# Sourced by our scripts: a failing command never ends a script unheard.
# shellcheck shell=bash
set -eEuo pipefail
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: exit $?: $BASH_COMMAND" >&2' ERR

# quiet STEP COMMAND...: runs a command with its output kept aside; on failure
# says which step failed and shows the output's last lines.
quiet() {
  local step=$1 log rc=0
  shift
  log=$(mktemp)
  "$@" >"$log" 2>&1 </dev/null || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "$step failed (exit $rc): $*" >&2
    tail -n 40 "$log" >&2
  fi
  rm -f "$log"
  return "$rc"
}

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
