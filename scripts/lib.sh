# Sourced by our scripts: a failing command never ends a script unheard.
# shellcheck shell=bash
set -eEuo pipefail
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: exit $?: $BASH_COMMAND" >&2' ERR

source "$(dirname "${BASH_SOURCE[0]}")/quiet.sh"

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# The upstream tarball of Debian's source package PACKAGE (source name NAME)
# downloaded into DIR once: its path. VERSION (upstream, no Debian revision)
# when given, else the newest that downloads (a pool may list a version it
# no longer has). Source packages come from a deb-src entry for the suites
# the machine already uses, in either form of apt's sources (deb822 .sources
# files or one-line entries), added when there is none.
source_tarball() {
  local package=$1 name=$2 dir=$3 version=${4:-} tarball f v
  tarball=$(ls "$dir/${name}_${version:-[0-9]}"*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | sort -V | tail -n 1 || true)
  if [ -n "$tarball" ]; then echo "$tarball"; return; fi
  if ! apt-get source --print-uris "$package" >/dev/null 2>&1; then
    local deb822=() one_line=()
    shopt -s nullglob
    for f in /etc/apt/sources.list.d/*.sources; do
      if [[ $f != */debian-src.sources ]]; then deb822+=("$f"); fi
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      if [[ -f $f && $f != */debian-src.list ]]; then one_line+=("$f"); fi
    done
    shopt -u nullglob
    if [ ${#deb822[@]} -gt 0 ]; then
      sed -e 's/^Types: deb$/Types: deb-src/' "${deb822[@]}" \
        | "${as_root[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    fi
    if [ ${#one_line[@]} -gt 0 ]; then
      sed -n 's/^deb \(.*\)$/deb-src \1/p' "${one_line[@]}" \
        | "${as_root[@]}" tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
    [ -s /etc/apt/sources.list.d/debian-src.sources ] || [ -s /etc/apt/sources.list.d/debian-src.list ] \
      || { echo "no Debian package sources found in /etc/apt" >&2; return 1; }
    quiet "apt-get update (source packages)" "${as_root[@]}" apt-get update -q >&2
  fi
  mkdir -p "$dir"
  for v in $(apt-cache showsrc "$package" | sed -n "s/^Version: \(${version:-[0-9]}.*\)/\1/p" | sort -rV); do
    [ -z "$version" ] || [ "${v%-*}" = "$version" ] || continue
    # (Into a folder of its own first: a download that fails leaves no part behind.)
    rm -rf "$dir/.download" && mkdir "$dir/.download"
    if (cd "$dir/.download" && apt-get source -q --download-only "$package=$v" >/dev/null 2>&1); then
      mv "$dir/.download/"* "$dir/" && rmdir "$dir/.download"
      v=${v%-*}
      ls "$dir/${name}_${v#*:}".orig.tar.* | grep -v '\.asc$'
      return
    fi
  done
  rm -rf "$dir/.download"
  echo "apt-get source $package${version:+ $version}: no version downloads" >&2
  return 1
}
