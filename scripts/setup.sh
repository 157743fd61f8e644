#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages, where missing.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libace-dev googletest libgtest-dev libgmock-dev
          nlohmann-json3-dev libbenchmark-dev valgrind clang libclang-rt-dev rsyslog rsyslog-relp "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
