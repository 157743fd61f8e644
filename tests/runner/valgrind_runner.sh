#!/usr/bin/env bash
# The runner under memcheck: ACE loads the module, alerts are delivered and
# fail, messages are refused, the service is removed and the module unloaded.
# Usage: valgrind_runner.sh TOLM_HOST SVC_CONF REGISTRY INPUT SUPPRESSIONS
set -euo pipefail
host=$1 conf=$2 registry=$3 input=$4 supp=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

memcheck() {
  valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
    --suppressions="$supp" "$host" "$@" >"$work/out" 2>"$work/err" || {
      status=$?
      if [ "$status" -eq 99 ]; then cat "$work/err"; echo "memcheck found errors"; exit 1; fi
    }
  grep -E '^(delivered|undelivered|refused):' "$work/out" | tr '\n' ' '; echo
}

export ALERTLOG_FILE=$work/alerts.jsonl COMSTANDIN_ACP=65001
COMSTANDIN_REGISTRY=$registry memcheck -q -t 4 -f "$conf" "$input"   # delivered
memcheck -q -t 2 -f "$conf" "$input"                                  # class not registered
COMSTANDIN_REGISTRY=$registry memcheck -q -a -f "$conf" "$input"      # refused too
[ "$(wc -l <"$ALERTLOG_FILE")" -gt 0 ]
