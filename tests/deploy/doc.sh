#!/usr/bin/env bash
# deploy/README's Linux steps as an operator follows them, on a Debian of
# this machine's release that has only what a plain install has and what the
# README names: every command block run as printed, in an operator's order,
# with what each should have done checked (deploy_doc/steps.sh). The root is
# a bare debootstrap (made once a build folder) under an overlay whose writes
# are dropped at the end; the README's package blocks run with this
# machine's network, the rest with a network and a process tree of their
# own, so that nothing of this machine is used or changed. The package is
# the one CPack makes; the demo host, with the ACE it links, stands in for
# the site's host.
# Usage: deploy_doc.sh BUILD_DIR SOURCE_DIR VERSION       (as root)
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2") version=$3
source "$source/tests/lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "deploy.doc runs as root (debootstrap, namespaces)"; exit 77; }

if [ -z "${DOC_ROOT:-}" ]; then
  base=$build/deploy-doc-debian
  if [ ! -e "$base/.made" ]; then
    command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/setup.sh test installs it)"
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # The root and the README's package blocks come from Debian's mirror: a
    # machine that cannot reach it cannot run this test.
    timeout 15 bash -c 'exec 3<>/dev/tcp/deb.debian.org/80' 2>/dev/null \
      || { echo "deploy.doc skipped: Debian's mirror deb.debian.org cannot be reached (debootstrap needs it)"; exit 77; }
    rm -rf "$base"
    step "a plain Debian $codename (debootstrap, once a build folder)" debootstrap "$codename" "$base" http://deb.debian.org/debian
    touch "$base/.made"
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  step "the package made" cpack --config "$build/CPackConfig.cmake" -B "$work/package"
  # The release the README upgrades to: these sources rebuilt as 1.3.0.
  [ "$version" != 1.3.0 ] || fail "the README's upgrade names 1.3.0, this release: make it name the next one"
  mkdir "$work/next"
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/next" -xf -
  sed -i 's/^project(COMEventHandler VERSION [0-9.]*/project(COMEventHandler VERSION 1.3.0/' "$work/next/CMakeLists.txt"
  grep -q '^project(COMEventHandler VERSION 1.3.0' "$work/next/CMakeLists.txt" || fail "the project's version line is not where the test looks"
  ( cd "$work/next" && quiet "1.3.0 configured" cmake --preset default -DBUILD_TESTING=OFF -DCOMEH_BUILD_BENCHMARKS=OFF \
      && quiet "1.3.0 built" cmake --build --preset default ) || fail "the rebuild as 1.3.0"
  step "the 1.3.0 package made" cpack --config "$work/next/build/default/CPackConfig.cmake" -B "$work/package"
  step "the demo host installed" cmake --install "$build" --prefix "$work/demo" --component demo --strip
  # The Debian packages of the libraries the demo host takes from the system.
  host_packages=$(ldd "$work/demo/bin/tolm-host" | awk '$3 ~ /^\// { print $3 }' | grep -v "^$work/" | while read -r lib; do
                    { dpkg -S "$lib" || dpkg -S "/usr$lib" || dpkg -S "$(realpath "$lib")"; } 2>/dev/null | sed 's/[:,].*//' | head -n 1
                  done | sort -u | tr '\n' ' ')
  # Our mounts stay in our namespace. In a chroot (a CI machine's), / is no
  # mount point that could be made private: there the namespace we are in is
  # the chroot maker's own.
  propagation=private
  unshare --mount --propagation private true 2>/dev/null || propagation=unchanged
  status=0
  HOST_PACKAGES=$host_packages DOC_ROOT=$work DOC_BASE=$base unshare --mount --propagation $propagation bash "$0" "$@" \
    || status=$?
  exit $status
fi

# In a mount namespace of its own: the overlay, then the steps in a chroot.
work=$DOC_ROOT layers=$DOC_ROOT/layers root=$DOC_ROOT/root
mkdir -p "$layers" "$root"
mount -t tmpfs -o size=4g layers "$layers"
mkdir -p "$layers/upper" "$layers/work"
mount -t overlay overlay -o "lowerdir=$DOC_BASE,upperdir=$layers/upper,workdir=$layers/work" "$root"
mount --rbind /dev "$root/dev"
mount -t tmpfs run "$root/run"
mount -t tmpfs tmp "$root/tmp"

# The machine as installed: this machine's package sources and name server,
# no package starting its daemon in a chroot, apt's question answered yes
# (as the operator does), and the README's example names on loopback.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
  rm -f "$root/etc/apt/sources.list"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
printf 'APT::Get::Assume-Yes "true";\n' >"$root/etc/apt/apt.conf.d/90doc-test"
# The machine is web1 (its own name, as Debian writes it), and the
# collector and the store are on loopback.
printf '%s\n' '127.0.0.1 localhost collector.example.net store.example.net' '127.0.1.1 web1.hosts.example.net web1' >"$root/etc/hosts"
echo web1 >"$root/etc/hostname"

# What the operator brings: the package in root's home; the site's host
# (the demo host); the service manager's stand-in.
mkdir -p "$root/doc-test/tests" "$root/doc-test/scripts" "$root/doc-test/common" "$root/root"
cp "$work"/package/*.tar.gz "$root/root/"
cp -r "$work/demo" "$root/doc-test/host"
cp "$source/examples/alerts.jsonl" "$build/deploy/layout.sh" "$source/tests/deploy/doc/steps.sh" "$root/doc-test/"
cp "$source/tests/doc_blocks.sh" "$source/tests/lib.sh" "$root/doc-test/tests/"
cp "$source/scripts/quiet.sh" "$root/doc-test/scripts/"
cp "$source/common/AlertFields.def" "$root/doc-test/common/"  # lib.sh's alert_rows
install -m 0755 "$source/tests/deploy/doc/systemctl" "$root/usr/local/sbin/systemctl"

# in_root NETWORK PHASE: steps.sh PHASE in the root, in a process tree of its
# own (everything it started ends with it) and with the root's host name;
# NETWORK "own" for a network with only loopback, "machine" for this machine's.
in_root() {
  local net=() status=0
  [ "$1" = own ] && net=(--net)
  unshare --pid --fork --uts "${net[@]}" bash -c '
    root=$1; shift
    hostname "$(cat "$root/etc/hostname")"
    ip link set lo up 2>/dev/null || true
    mount -t proc proc "$root/proc"
    exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive VERSION="$VERSION" HOST_PACKAGES="$HOST_PACKAGES" bash /doc-test/steps.sh "$@"' _ "$root" "$2" || status=$?
  umount -l "$root/proc" 2>/dev/null || true
  return $status
}
export VERSION=$version
in_root machine packages
in_root own steps
