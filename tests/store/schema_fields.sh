#!/usr/bin/env bash
# The store's alerts table has a column for each of the alert's fields, of
# the field's type, and nothing else but where and when it came from.
# Usage: schema_fields.sh SCHEMA_SQL (the built one)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
schema=${1:?usage: schema_fields.sh SCHEMA_SQL}

# The table's columns as "name type", in order.
columns=$(awk '/^CREATE TABLE (IF NOT EXISTS )?alerts \(/ { inside = 1; next }
               inside && /^\)/ { exit }
               inside && $1 ~ /^[a-z_]+$/ { print $1, $2 }' "$schema")
[ -n "$columns" ] || fail "$schema has no CREATE TABLE alerts"
expected=$( { alert_rows | awk '{ print $3, $4 }'; printf '%s\n' 'sender text' 'received timestamptz' 'line text'; } | sort)
if [ "$(sort <<<"$columns")" != "$expected" ]; then
  fail_details() { diff <(echo "$expected") <(sort <<<"$columns") || true; }
  fail "the alerts table's columns are not the field table's (< the table, > $schema)"
fi
echo "alerts: $(wc -l <<<"$columns") columns, as the field table says"
