#!/usr/bin/env bash
# libpq for Windows (MinGW-w64), OpenSSL linked into it, built from
# Debian's own source packages (postgresql-15, openssl): what
# alert-loader.exe links. Cached by version under the given folder: runs
# once a machine.
# Usage: windows/build-pq.sh CACHE_DIR   -> CACHE_DIR/pq-<pg>-openssl-<ssl>/{include,lib/libpq.a,bin/libpq.dll}
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cache=$(realpath -m "$1")
mkdir -p "$cache"
ssl_tarball=$(source_tarball openssl openssl "$cache")
pg_tarball=$(source_tarball postgresql-15 postgresql-15 "$cache")
ssl_version=$(basename "$ssl_tarball" | sed 's/^openssl_\(.*\)\.orig\.tar\..*/\1/')
pg_version=$(basename "$pg_tarball" | sed 's/^postgresql-15_\(.*\)\.orig\.tar\..*/\1/')
prefix=$cache/pq-$pg_version-openssl-$ssl_version
if [ -f "$prefix/lib/libpq.a" ] && [ -f "$prefix/bin/libpq.dll" ] && [ -f "$prefix/share/licenses/OpenSSL.txt" ]; then
  echo "libpq $pg_version and OpenSSL $ssl_version for Windows: cached in $prefix"
  exit 0
fi
echo "Building OpenSSL $ssl_version and libpq $pg_version for Windows in $prefix ($(nproc) jobs)"
start=$SECONDS
work=$prefix.tmp
rm -rf "$work" && mkdir -p "$work/openssl" "$work/postgresql" "$work/prefix"
tar -xf "$ssl_tarball" -C "$work/openssl" --strip-components=1
tar -xf "$pg_tarball" -C "$work/postgresql" --strip-components=1

# The libraries alone (no programs, no tests), static: built once, not
# twice as a DLL's would be as well, and linked into libpq.dll.
(cd "$work/openssl" && quiet "OpenSSL's configure" ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
   no-tests no-legacy no-shared --prefix="$work/prefix" --libdir=lib)
quiet "OpenSSL's build" make -C "$work/openssl" -j"$(nproc)" build_libs
quiet "OpenSSL's install" make -C "$work/openssl" install_dev

(cd "$work/postgresql" && quiet "PostgreSQL's configure" ./configure --host=x86_64-w64-mingw32 --prefix="$work/prefix" \
   --without-readline --without-zlib --without-icu --with-ssl=openssl \
   --with-includes="$work/prefix/include" --with-libraries="$work/prefix/lib" \
   LIBS="-lcrypt32 -lws2_32 -luser32 -ladvapi32")
quiet "libpq's build" make -C "$work/postgresql/src/interfaces/libpq" -j"$(nproc)"
quiet "libpq's install" make -C "$work/postgresql/src/interfaces/libpq" install
# The two headers libpq-fe.h includes, which the server's install would bring.
cp "$work/postgresql/src/include/postgres_ext.h" "$work/postgresql/src/include/pg_config_ext.h" "$work/prefix/include/"

# Their licences, for the notices beside the DLL.
mkdir -p "$work/prefix/share/licenses"
cp "$work/postgresql/COPYRIGHT" "$work/prefix/share/licenses/PostgreSQL.txt"
cp "$work/openssl/LICENSE.txt" "$work/prefix/share/licenses/OpenSSL.txt"
# (OpenSSL is in libpq.dll: its own files are no part of what programs link.)
rm -rf "$work/prefix/lib/libssl.a" "$work/prefix/lib/libcrypto.a" "$work/prefix/lib/pkgconfig" "$work/prefix/include/openssl"
rm -rf "$prefix" && mv "$work/prefix" "$prefix" && rm -rf "$work"
echo "libpq and OpenSSL built in $((SECONDS - start)) s"
