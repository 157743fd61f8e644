#!/usr/bin/env bash
# The store's alerts table has a column for each of the alert's fields, of
# the field's type, and nothing else but where and when it came from; the
# view of the last alerts shows each field and the sender.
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

# The view's columns, one a line.
shown=$(awk '/^CREATE VIEW last_alerts AS/ { inside = 1; next }
             inside { text = text " " $0 }
             inside && / FROM alerts/ { exit }
             END { sub(/^ *SELECT /, "", text); sub(/ FROM alerts.*/, "", text); gsub(/ /, "", text)
                   n = split(text, c, ","); for (i = 1; i <= n; i++) print c[i] }' "$schema")
[ -n "$shown" ] || fail "$schema has no CREATE VIEW last_alerts"
expected=$( { alert_rows | awk '{ print $3 }'; echo sender; } | sort)
if [ "$(sort <<<"$shown")" != "$expected" ]; then
  fail_details() { diff <(echo "$expected") <(sort <<<"$shown") || true; }
  fail "last_alerts does not show each of the field table's columns and the sender (< the table, > the view)"
fi
echo "last_alerts: $(wc -l <<<"$shown") columns, each field and the sender"
