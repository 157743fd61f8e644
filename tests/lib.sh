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

# wait_until SECONDS WHAT COMMAND...: the command again and again, a fifth of
# a second apart, until it succeeds; after SECONDS the test fails with WHAT.
wait_until() {
  local seconds=$1 what=$2 end=$(( SECONDS + $1 ))
  shift 2
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "$what (within $seconds s)"
    sleep 0.2
  done
}

# alert_rows: the alert's fields as common/AlertFields.def has them, in its
# order, one a line, as the preprocessor reads the table (cmake/AlertFieldRows.h):
# KIND NAME COLUMN SQL-TYPE PLACE INTERFACE (KIND: STAMP, VALUE or TEXT).
alert_rows() {
  local root
  root=$(dirname "${BASH_SOURCE[0]}")/..
  [ -r "$root/common/AlertFields.def" ] || { echo "lib.sh: the field table $root/common/AlertFields.def is not there" >&2; return 1; }
  cpp -P -I "$root/common" "$root/cmake/AlertFieldRows.h" | awk 'NF'
}
# alert_keys: the keys of an alert line, in order, as a JSON array.
alert_keys() {
  local rows
  rows=$(alert_rows) || return 1
  awk '{ printf "%s\"%s\"", (NR > 1 ? "," : "["), $2 } END { print "]" }' <<<"$rows"
}

# An alert log read as JSON, a line at a time, as its readers do: a line that
# is not JSON (a torn or partial one) is passed over, never the end.
# alert_field FIELD FILE: the field of each alert line, one a line.
alert_field() { jq -Rr --arg f "$1" 'fromjson? | .[$f] | tostring' "$2"; }
# alert_lines FILE: how many lines are alert lines (each key, in order).
alert_lines() {
  local keys
  keys=$(alert_keys) || return 1
  jq -R --argjson keys "$keys" 'fromjson? | select(type == "object" and keys_unsorted == $keys)' -c "$1" | wc -l
}
# other_lines FILE: the lines that are not alert lines, torn ones included.
other_lines() { echo $(( $(wc -l <"$1") - $(alert_lines "$1") )); }
# writers_lines FILE: for each writer, how many distinct seqs, sorted, on one line.
writers_lines() { jq -Rr 'fromjson? | "\(.writer) \(.seq)"' "$1" | sort -u | awk '{ n[$1]++ } END { for (w in n) print n[w] }' | sort -n | tr '\n' ' '; }

# read_layout FILE: the deployment's places and names as this build wrote
# them (deploy/layout.sh), each KEY as layout_KEY, so that none becomes a
# variable that hosts and servers read (ALERTLOG_FILE); layout_keys lists them.
read_layout() {
  local key value
  layout_keys=()
  while IFS='=' read -r key value; do
    [[ $key =~ ^[A-Z_]+$ ]] || continue
    declare -g "layout_$key=$value"
    layout_keys+=("$key")
  done <"$1"
}

# package_contents linux|windows LAYOUT_SH: what that platform's package
# holds, sorted, its names (@KEY@) the build's layout's.
package_contents() {
  local key var names=()
  read_layout "$2"
  for key in "${layout_keys[@]}"; do
    var=layout_$key
    names+=(-e "s|@$key@|${!var}|g")
  done
  awk -v p="$1" '!/^#/ && ($1 == p || $1 == "all") { print $2 }' "$(dirname "${BASH_SOURCE[0]}")/deploy/package_contents.txt" \
    | sed "${names[@]}" | LC_ALL=C sort
}
