#!/usr/bin/env bash
# deploy/README's Linux steps as an operator follows them: every command
# block run as printed (deploy_doc/steps.sh says in which order, and checks
# what each should have done) in a throwaway root: this machine's files
# under an overlay whose writes are dropped at the end, with a network and
# process tree of its own, so that /opt, /etc and /var are the README's own
# and nothing of this machine changes. The package is the one CPack makes.
# Usage: deploy_doc.sh BUILD_DIR SOURCE_DIR VERSION       (as root)
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2") version=$3
source "$source/tests/lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "deploy.doc runs as root (mount and network namespaces)"; exit 77; }

if [ -z "${DOC_ROOT:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  step "the package made" cpack --config "$build/CPackConfig.cmake" -B "$work/package"
  step "the demo host installed" cmake --install "$build" --prefix "$work/demo" --component demo --strip
  status=0
  DOC_ROOT=$work unshare --mount --net --pid --fork --propagation private bash "$0" "$@" || status=$?
  exit $status
fi

# In the namespaces: the overlay, then the steps in a chroot of it.
work=$DOC_ROOT layers=$DOC_ROOT/layers root=$DOC_ROOT/root
mkdir -p "$layers" "$root"
mount -t tmpfs -o size=4g layers "$layers"
mkdir -p "$layers/upper" "$layers/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs run "$root/run"
mount -t tmpfs tmp "$root/tmp"
ip link set lo up
# The README's example names are this machine's.
printf '127.0.0.1 localhost collector.example.net web1.hosts.example.net\n' >"$root/etc/hosts"

# What the operator has: the package where the README's commands expect it
# (root's home), a host of the site's (the demo host stands in), and the
# service manager's stand-in. The root's own /opt, /etc and /var/log are
# emptied of anything an earlier install left.
rm -rf "$root"/opt/COMEventHandler* "$root"/etc/rsyslog-alertlog "$root"/etc/rsyslog-collector "$root"/var/log/tolm \
       "$root"/var/log/alerts "$root"/var/spool/rsyslog-alertlog "$root"/var/spool/rsyslog-collector
mkdir -p "$root/doc-test" "$root/root"
cp "$work"/package/*.tar.gz "$root/root/"
cp -r "$work/demo" "$root/doc-test/host"
cp "$source/examples/alerts.jsonl" "$build/deploy/layout.sh" "$source/tests/doc_blocks.sh" \
   "$source/tests/lib.sh" "$source/scripts/quiet.sh" "$source/tests/deploy_doc/steps.sh" "$root/doc-test/"
sed -i 's|source "$(dirname "${BASH_SOURCE\[0\]}")/../scripts/quiet.sh"|source /doc-test/quiet.sh|' "$root/doc-test/lib.sh"
install -m 0755 "$source/tests/deploy_doc/systemctl" "$root/usr/local/sbin/systemctl"
chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  VERSION="$version" bash /doc-test/steps.sh
