#!/usr/bin/env bash
# Installs from Debian's packages what a job needs, where missing.
# Usage: setup.sh main|test|windows   (each takes what the one before it takes)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

main=(cmake ninja-build g++ pkg-config libace-dev nlohmann-json3-dev libpq-dev libcpp-httplib-dev libssl-dev)
test=(googletest libgtest-dev libgmock-dev libbenchmark-dev valgrind clang libclang-rt-dev rsyslog rsyslog-relp logrotate openssl bc jq curl chromium chromium-driver python3-selenium postgresql postgresql-15-auto-failover pg-auto-failover-cli nftables pgbouncer adduser iproute2 debootstrap)
# widl (the type library) is in wine64-tools; ACE's build takes make and perl,
# libpq's and OpenSSL's those and bzip2 (PostgreSQL's tarball); msitools
# completes what wixl writes.
windows=(g++-mingw-w64-x86-64-posix wine wine64 wine64-tools make perl bzip2 wixl msitools)
case ${1:-} in
  main) packages=("${main[@]}") ;;
  test) packages=("${main[@]}" "${test[@]}") ;;
  windows) packages=("${main[@]}" "${test[@]}" "${windows[@]}") ;;
  *) echo "usage: setup.sh main|test|windows" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
quiet "apt-get update" "${as_root[@]}" apt-get update -q
quiet "apt-get install" "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
