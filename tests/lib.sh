# Sourced by the test scripts: one way to say that a check failed, and one
# way to run a step whose failure fails the test.
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/quiet.sh"

# fail WHAT: says what failed, then what the script's fail_details (if it
# has one) shows of it, and ends the script.
fail() {
  echo "FAILED: $*"
  if declare -F fail_details >/dev/null; then fail_details || true; fi
  exit 1
}

# step WHAT COMMAND...: the command, quiet; its failure fails the test.
step() { quiet "$@" || fail "$1"; }
