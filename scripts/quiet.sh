# quiet STEP COMMAND...: runs a command with its output kept aside; on failure
# says which step failed and shows the output's last lines. Sourced by
# scripts/lib.sh and tests/lib.sh.
# shellcheck shell=bash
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
