#!/usr/bin/env bash
# The module's exported symbols: the factory, unmangled, and the class's own
# (its members, function table, type information, this-adjusting thunks);
# never the gobbler, nothing else. Usage: module_exports.sh MODULE
set -euo pipefail
module=$1
case "$module" in
  *.dll) symbols=$(x86_64-w64-mingw32-objdump -p "$module" \
                   | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p') ;;
  *) symbols=$(nm -D --defined-only "$module" | awk '{print $3}') ;;
esac
status=0
grep -qx '_make_COMEventHandler' <<<"$symbols" || { echo "the factory _make_COMEventHandler is not exported"; status=1; }
if grep -q 'gobble' <<<"$symbols"; then echo "the gobbler is exported"; status=1; fi
others=$(grep -vx -e '_make_COMEventHandler' -e '_ZN15COMEventHandler.*' -e '_ZT[VIS]15COMEventHandler' \
              -e '_ZThn[0-9]*_N15COMEventHandler.*' <<<"$symbols" || true)
[ -z "$others" ] || { echo "exported besides the factory and the class:"; echo "$others"; status=1; }
[ $status -ne 0 ] || echo "$(wc -l <<<"$symbols") symbols, all the factory's or the class's"
exit $status
