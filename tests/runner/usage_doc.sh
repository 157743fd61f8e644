#!/usr/bin/env bash
# docs/runner.md shows the usage as tolm-host prints it, to the character.
# Usage: usage_doc.sh TOLM_HOST DOC
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../doc_blocks.sh"
host=$1 doc=$2
fail_details() { diff <(doc_block "$doc" usage) <("$host" --help) || true; }
[ "$(doc_block "$doc" usage)" = "$("$host" --help)" ] || fail "$doc's usage is not what tolm-host --help prints (< the doc, > the program)"
echo "$doc shows tolm-host's usage as it prints it"
