# Sourced by our scripts: a failing command never ends a script unheard.
# shellcheck shell=bash
set -eEuo pipefail
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: exit $?: $BASH_COMMAND" >&2' ERR

source "$(dirname "${BASH_SOURCE[0]}")/quiet.sh"

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
