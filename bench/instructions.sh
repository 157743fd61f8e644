#!/usr/bin/env bash
# Instructions per alert, module against the bare platform calls, counted by
# callgrind: the same figure on every run of the same build, whatever else the
# machine does. Usage: bench/instructions.sh [build dir] [calls]
set -euo pipefail
build=${1:-build/default}
calls=${2:-2000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%-8s %14s %14s %8s\n' "texts" "module Ir" "bare Ir" "ratio"
for size in 16 1024 65536; do
  n=$calls
  [ "$size" -eq 65536 ] && n=$((calls / 20 > 0 ? calls / 20 : 1))
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$build/bin/module_bench" --calls "$n" "$size" >/dev/null 2>&1
  callgrind_annotate --inclusive=yes "$out/cg" >"$out/report" 2>/dev/null
  # The call edges from the loops: inclusive instructions of all n calls.
  # (The one warm-up call before them is left out.)
  module=$(grep -E '=> .*COMEventHandler::handle_event' "$out/report" | grep -v '(1x)' | awk '{gsub(",","",$1); print $1; exit}')
  bare=$(grep -E '=> .*::bare\(TOLM_AlertIndication const&\)' "$out/report" | awk '{gsub(",","",$1); print $1; exit}')
  awk -v s="$size" -v m="$module" -v b="$bare" -v n="$n" \
    'BEGIN { printf "%-8s %14.0f %14.0f %8.3f\n", s " B", m / n, b / n, m / b }'
done
