#!/usr/bin/env bash
# deploy/README's Linux steps as an operator follows them, on the machines
# it names: a CA, the collector with the store, two hosts (web1, web2), each
# a Debian of this machine's release that has only what a plain install has
# and what the README names, booted with systemd, with its own network on
# one bridge and its own name: every command block run as printed, in an
# operator's order, with what each should have done checked (doc/steps.sh).
# The roots are one bare debootstrap (made once a build folder) under
# overlays whose writes are dropped at the end; the README's package blocks
# run with this machine's network, the rest on the site's network alone, so
# that nothing of this machine is used or changed. The package is the one
# CPack makes; the demo host, with the ACE it links, stands in for the
# site's host.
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
  # A process tree of its own too: every daemon the steps start ends with it.
  HOST_PACKAGES=$host_packages DOC_ROOT=$work DOC_BASE=$base PROPAGATION=$propagation \
    unshare --mount --propagation $propagation --pid --fork bash "$0" "$@" || status=$?
  exit $status
fi

# In mount and process namespaces of their own: a root per machine of the
# README (overlays on the one debootstrap) with the site's names, and the
# site's network, a bridge in a network namespace of its own; then the
# steps, which boot each machine (steps.sh).
work=$DOC_ROOT layers=$DOC_ROOT/layers
mount -t proc proc /proc  # our process namespace's
export ROOTS=$DOC_ROOT/roots LAYERS=$layers
mkdir -p "$layers" "$ROOTS" "$work/apt"
mount -t tmpfs -o size=8g layers "$layers"
# The site's addresses: web1's is the one the README's host-move names.
hosts_file=$work/hosts
printf '%s\n' '127.0.0.1 localhost' '10.0.0.2 ca.example.net ca' \
  '10.0.0.3 collector.example.net collector store.example.net' \
  '10.0.0.7 web1.hosts.example.net web1' '10.0.0.8 web2.hosts.example.net web2' >"$hosts_file"

# The site's network: a bridge in a network namespace that a process of
# ours holds (not ip netns: it remounts /, which a chroot cannot).
unshare --net sleep infinity &
export LAN=$!
# (Until it has its own, it is in this machine's.)
for _ in $(seq 1 100); do
  [ "$(readlink "/proc/$LAN/ns/net")" = "$(readlink /proc/$$/ns/net)" ] || break
  sleep 0.05
done
[ "$(readlink "/proc/$LAN/ns/net")" != "$(readlink /proc/$$/ns/net)" ] || fail "no network namespace for the site"
nsenter -t "$LAN" -n ip link add br0 type bridge
nsenter -t "$LAN" -n ip link set br0 up

for machine in ca collector web1 web2; do
  root=$ROOTS/$machine
  mkdir -p "$layers/$machine/upper" "$layers/$machine/work" "$root"
  mount -t overlay overlay -o "lowerdir=$DOC_BASE,upperdir=$layers/$machine/upper,workdir=$layers/$machine/work" "$root"
  # Until it boots: the devices a package's scripts use, and our processes.
  mount -t tmpfs -o mode=755 dev "$root/dev"
  for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs run "$root/run"
  mount -t tmpfs tmp "$root/tmp"
  mount -t proc proc "$root/proc"
  # One download of each package for all of them.
  mount --bind "$work/apt" "$root/var/cache/apt/archives"
  mkdir -p "$root/var/cache/apt/archives/partial"

  # The machine as installed: this machine's package sources and name
  # server, no package starting its daemon in a chroot, apt's question
  # answered yes (as the operator does), its name and the site's names.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
    rm -f "$root/etc/apt/sources.list"
  fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  printf 'APT::Get::Assume-Yes "true";\n' >"$root/etc/apt/apt.conf.d/90doc-test"
  cp "$hosts_file" "$root/etc/hosts"
  echo "$machine" >"$root/etc/hostname"

  # What the operator brings to every machine: the packages in root's home;
  # the site's host (the demo host).
  mkdir -p "$root/doc-test" "$root/root"
  cp "$work"/package/*.tar.gz "$root/root/"
  cp -r "$work/demo" "$root/doc-test/host"
  cp "$source/examples/alerts.jsonl" "$build/deploy/layout.sh" "$root/doc-test/"
done

export VERSION=$version HOST_PACKAGES
bash "$source/tests/deploy/doc/steps.sh"
