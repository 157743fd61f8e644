#!/usr/bin/env bash
# The Linux package as a deployer takes it, following deploy/README.md.in: CPack's
# archive unpacked into an empty folder, a host of its own elsewhere (our
# runner and host framework stand in for the user's), the example alerts
# delivered through the package's registry without naming it, then the
# package's uninstall leaving nothing. `cmake --install` lays out the same
# files as the archive, stripped.
# Usage: install_e2e.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 source=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$source/tests/lib.sh"
read_layout "$build/deploy/layout.sh"

# What a deployment takes, and nothing of the host or our stand-ins.
step "the runtime installed" cmake --install "$build" --prefix "$work/runtime" --strip
(cd "$work/runtime" && find . -type f | LC_ALL=C sort) >"$work/runtime.txt"
package_contents linux "$build/deploy/layout.sh" | sed 's|^|./|' | diff - "$work/runtime.txt" || fail "the runtime install holds other files"
for f in "$work"/runtime/lib/*.so; do
  readelf -S "$f" | grep -q '\.symtab' && fail "$f is not stripped"
done
# Each binary says which release it is, stripped or not, whatever its name.
for f in "$work"/runtime/lib/*.so "$work"/runtime/bin/*; do
  grep -aq "COMEventHandler $version" "$f" || fail "$f does not carry its version ($version)"
done
sed 's|^|./|' "$work/runtime/share/COMEventHandler/MANIFEST" | LC_ALL=C sort | diff "$work/runtime.txt" - \
  || fail "MANIFEST does not list what was installed"

# CPack's archive holds the same.
step "the package made" cpack --config "$build/CPackConfig.cmake" -B "$work/package"
archive=$(ls "$work"/package/*.tar.gz)
tar -tzf "$archive" | grep -v '/$' | sed 's|^[^/]*/|./|' | LC_ALL=C sort >"$work/archive.txt"
diff "$work/runtime.txt" "$work/archive.txt" || fail "the archive differs from the install"

# The host: the runner and the host framework, in a prefix of their own.
step "the demo host installed" cmake --install "$build" --prefix "$work/host" --component demo --strip
[ ! -e "$work/host/lib/libcomstandin.so" ] || fail "the host brings its own COM runtime"

# deploy/README's steps: unpack into an empty folder, the host's library path
# and the log in its environment, nothing else (the registry is the package's).
opt=$work$layout_PREFIX
mkdir -p "$opt"
tar -xzf "$archive" -C "$opt" --strip-components=1
# The operator runs the shipped scripts as the notes print them: ./make-certs.sh, not bash make-certs.sh.
for s in "$opt"/share/COMEventHandler/rsyslog/*.sh "$opt"/share/COMEventHandler/uninstall.sh; do
  [ -x "$s" ] || fail "${s#$opt/} is unpacked without its execute bit"
done
mkdir -p "$work/run"
status=0
(cd "$work/run" && env -u COMSTANDIN_REGISTRY LD_LIBRARY_PATH="$opt/lib" COMSTANDIN_ACP=65001 ALERTLOG_FILE="$work/run/alerts.jsonl" \
   "$work/host/bin/tolm-host" -q -f "$opt/share/COMEventHandler/svc.conf" "$source/examples/alerts.jsonl" >out 2>err) || status=$?
[ $status -eq 0 ] || { cat "$work/run/out" "$work/run/err"; fail "host with the unpacked package: exit status $status"; }
grep -qx "delivered:   36" "$work/run/out" || { cat "$work/run/out"; fail "the host did not deliver the 36 example alerts"; }
[ "$(wc -l <"$work/run/alerts.jsonl")" -eq 36 ] || fail "the alert log does not hold 36 lines"
grep -q '"firstText":"Température élevée"' "$work/run/alerts.jsonl" || fail "the alert log lacks the second example alert"

# Uninstalling: the package's script removes every file and folder of it,
# the one it was unpacked into too ...
out=$("$opt/share/COMEventHandler/uninstall.sh") || fail "uninstall.sh: $out"
[ -z "$(find "$(dirname "$opt")" -mindepth 1)" ] || fail "left after uninstall.sh: $(find "$(dirname "$opt")" -mindepth 1)"
[ "$out" = "COMEventHandler removed from $opt (the folder too)" ] || fail "uninstall.sh said: $out"
# ... and keeps a file of the site's in its folders, and says so.
mkdir -p "$opt"
tar -xzf "$archive" -C "$opt" --strip-components=1
echo "the site's" >"$opt/share/COMEventHandler/site-notes.txt"
out=$("$opt/share/COMEventHandler/uninstall.sh") || fail "uninstall.sh: $out"
[ "$(cd "$opt" && find . -type f)" = "./share/COMEventHandler/site-notes.txt" ] \
  || fail "uninstall.sh with a file of the site's left: $(cd "$opt" && find . -type f)"
[ "$out" = "COMEventHandler removed from $opt
kept, not the package's:
  share/COMEventHandler/site-notes.txt" ] || fail "uninstall.sh said: $out"
# ... and the manifest, with xargs, into a prefix shared with other files.
shared=$work/shared
mkdir -p "$shared/lib" && touch "$shared/lib/other.so"
tar -xzf "$archive" -C "$shared" --strip-components=1
(cd "$shared" && xargs -d '\n' rm -f <share/COMEventHandler/MANIFEST)
[ "$(cd "$shared" && find . -type f)" = "./lib/other.so" ] || fail "the manifest's removal: $(cd "$shared" && find . -type f)"
echo "install, package, deployment and uninstall: passed ($(basename "$archive"), $(stat -c %s "$archive") bytes)"
