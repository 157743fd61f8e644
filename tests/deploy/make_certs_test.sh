#!/usr/bin/env bash
# make-certs.sh as an operator runs it twice by mistake: its folder closed to
# others from the start, no key replaced without --force.
# Usage: make_certs_test.sh MAKE_CERTS
set -euo pipefail
mk=$1
source "$(dirname "$0")/../lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dir=$work/tls
step "the CA" bash "$mk" "$dir" ca
[ "$(stat -c %a "$dir")" = 700 ] || fail "the folder is $(stat -c %a "$dir"), not 700"
step "a certificate" bash "$mk" "$dir" cert web1.hosts.test
[ "$(stat -c %a "$dir/web1.hosts.test.key")" = 600 ] || fail "the key is $(stat -c %a "$dir/web1.hosts.test.key")"
for args in "ca" "cert web1.hosts.test"; do
  before=$(sha256sum "$dir"/*.key)
  bash "$mk" "$dir" $args >/dev/null 2>"$work/err" && fail "$args ran again over its key"
  grep -q "exists; give --force to replace it" "$work/err" || fail "$args: $(cat "$work/err")"
  [ "$(sha256sum "$dir"/*.key)" = "$before" ] || fail "$args replaced a key"
done
step "a certificate forced" bash "$mk" --force "$dir" cert web1.hosts.test
openssl verify -CAfile "$dir/ca.pem" "$dir/web1.hosts.test.pem" >/dev/null || fail "the new certificate is not the CA's"
# Made inside a folder open to all, the new folder is closed all the same.
mkdir -m 777 "$work/open"
step "in an open folder" bash "$mk" "$work/open/tls" ca
[ "$(stat -c %a "$work/open/tls")" = 700 ] || fail "the new folder is $(stat -c %a "$work/open/tls")"
echo "make-certs.sh: folders 0700, no key replaced without --force"
