#!/usr/bin/env bash
# A small certificate authority for alert collection over RELP with TLS: the
# collector and every agent prove who they are with a certificate of this CA,
# and each side lets in only the names it was told (tls.permittedPeer).
#
#   make-certs.sh [--force] DIR ca                 the CA: DIR/ca.pem, DIR/ca.key (keep it off the machines)
#   make-certs.sh [--force] DIR cert NAME [DAYS]   a key and a certificate for NAME: DIR/NAME.pem, DIR/NAME.key
#
# DIR is made (or made) readable by its owner alone. A key that exists is
# never replaced unless --force says so: a machine's key replaced by mistake
# locks it out until its new certificate is in place.
# NAME is the machine's DNS name, as the other side's permittedPeer lists it:
# the collector's name on each agent, the agents' names (or a wildcard such as
# *.hosts.example.net) on the collector. Copy ca.pem, NAME.pem and NAME.key to
# that machine only; the key stays readable by root alone. Needs openssl.
set -euo pipefail
umask 077
usage() { echo "usage: $0 [--force] DIR ca | $0 [--force] DIR cert NAME [DAYS]" >&2; exit 2; }
force=
[ "${1:-}" != --force ] || { force=1; shift; }
[ $# -ge 2 ] || usage
dir=$1 what=$2
command -v openssl >/dev/null || { echo "$0: openssl not found (Debian: apt-get install openssl)" >&2; exit 1; }
mkdir -p "$dir"
chmod 700 "$dir"
# ECDSA P-256: as strong as RSA 3072 and made in a millisecond, so that
# hundreds of hosts' keys take no time; GnuTLS, OpenSSL and PostgreSQL take it.
new_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
# keep FILE: refuses to go on where FILE exists, unless --force.
keep() { [ -n "$force" ] || [ ! -e "$1" ] || { echo "$0: $1 exists; give --force to replace it" >&2; exit 1; }; }

case $what in
  ca)
    [ $# -eq 2 ] || usage
    keep "$dir/ca.key"
    openssl req -x509 "${new_key[@]}" -sha256 -nodes -days 3650 -subj "/CN=alert collection CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
    chmod 644 "$dir/ca.pem"
    echo "$dir/ca.pem, $dir/ca.key"
    ;;
  cert)
    [ $# -ge 3 ] && [ $# -le 4 ] || usage
    name=$3 days=${4:-825}
    # A DNS name, so that it can be neither a path nor an option.
    [[ $name =~ ^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$ ]] \
      || { echo "$0: not a DNS name: $name" >&2; exit 2; }
    [[ $days =~ ^[1-9][0-9]*$ ]] || { echo "$0: not a number of days: $days" >&2; exit 2; }
    [ -e "$dir/ca.key" ] || { echo "$0: no CA in $dir; make it first: $0 $dir ca" >&2; exit 1; }
    keep "$dir/$name.key"
    openssl req -new "${new_key[@]}" -sha256 -nodes -subj "/CN=$name" \
      -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
    # Either side may connect or be connected to: an agent is RELP's client, the collector its server.
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=serverAuth,clientAuth" "subjectAltName=DNS:$name" >"$dir/$name.ext"
    # A random serial, as RFC 5280 would have it: no serial file, so that
    # certificates can be made side by side.
    openssl x509 -req -sha256 -days "$days" -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -set_serial "0x$(openssl rand -hex 16)" -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
    rm -f "$dir/$name.csr" "$dir/$name.ext"
    chmod 644 "$dir/$name.pem"
    echo "$dir/$name.pem, $dir/$name.key"
    ;;
  *) usage ;;
esac
