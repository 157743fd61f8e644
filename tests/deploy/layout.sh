#!/usr/bin/env bash
# Every place and name of the deployment is said once, in deploy/layout.txt:
# no source file or test names one of its paths itself, and every path and user the
# shipped files (as built) name is one of the layout's, or below one.
# Usage: deploy_layout.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
source "$source_dir/tests/lib.sh"
source "$build/deploy/layout.sh"
keys=$(sed -n 's/^\([A-Z_]*\)=.*/\1/p' "$build/deploy/layout.sh")
problems=()

# The sources write @KEY@, never the path itself.
cd "$source_dir/deploy"
for key in $keys; do
  value=${!key}
  [[ $value == /* ]] || continue
  while IFS= read -r hit; do problems+=("$hit: names $value (write @$key@)"); done \
    < <(grep -rnF --exclude=layout.txt --exclude=CMakeLists.txt -- "$value" . || true)
done

# Nor do the tests: they read the layout as built (lib.sh's read_layout), so
# that a place changed in layout.txt moves their daemons too.
cd "$source_dir/tests"
for key in $keys; do
  value=${!key}
  [[ $value == /* ]] || continue
  while IFS= read -r hit; do problems+=("tests/$hit: names $value (read the layout's $key)"); done \
    < <(grep -rnF -- "$value" . || true)
done

# What ships names only the layout's places (and a few of the system's own).
cd "$build/deploy"
shipped=$(find . -type f ! -name layout.sh | sort)
system_paths='^/(usr/(s?bin|lib)/.*|(var/)?run/postgresql(/.*)?|var/lib/postgresql/.*|var/log/postgresql/.*|run/[a-z-]+\.pid|etc/logrotate\.d/?|etc/postgresql/.*|etc/pgbouncer/.*|etc/hosts)$'
under_layout() {
  local key value
  for key in $keys; do
    value=${!key}
    [[ $value == /* ]] || continue
    [[ $1 == "$value" || $1 == "$value"[/.-]* ]] && return 0
  done
  return 1
}
for f in $shipped; do
  while IFS=: read -r line path; do
    path=${path%%[*]*}; path=${path%/}; path=${path%.}
    under_layout "$path" || [[ $path =~ $system_paths ]] || problems+=("$f:$line: $path is no place of the layout")
  done < <(grep -noE '(^|[^A-Za-z0-9_.~$])/(opt|var|etc|srv|run)/[A-Za-z0-9_.*/-]+' "$f" | sed 's|:[^/]*/|:/|')
done

# Users, groups and units: each one the layout names.
# The schema's own roles, pgbouncer's, and the doc's examples (a host's
# role is its DNS name: web1.hosts.example.net).
names=" root postgres alert_loader alert_reader alert_host alert_bouncer pgbouncer tolm tolm1 tolm2 alice web1 "
for key in $keys; do [[ ${!key} == /* ]] || names+="${!key} "; done
for f in $shipped; do
  while IFS=: read -r line name; do
    [[ $names == *" $name "* ]] || problems+=("$f:$line: $name is no user, group or unit of the layout")
  done < <(grep -noP '(^(User|Group)=|privdrop\.(user|group)\.name="|adduser --system .*--no-create-home (--ingroup \S+ )?|install -d [^\n]*-[og] |enable --now |--ingroup |CREATE ROLE "?)\K[A-Za-z][A-Za-z0-9_-]*' "$f" || true)
done

# Every file the notes install from the package is one the build ships, by
# the name the notes give it (a unit named by the layout, say).
share=$PREFIX/share/COMEventHandler/
while IFS=: read -r line command; do
  read -ra words <<<"$command"
  sources=()
  for ((i = 1; i < ${#words[@]} - 1; i++)); do
    case ${words[i]} in
      -d) sources=(); break ;;
      -m | -o | -g) ((++i)) ;;
      *) sources+=("${words[i]//\"/}") ;;
    esac
  done
  for src in "${sources[@]}"; do
    case $src in
      "$share"*) [ -f "${src/#"$share"/}" ] || problems+=("README.md:$line: installs $src, which the build does not ship") ;;
      /* | *'$('* | *')'*) ;;  # the site's own files (the CA's)
      *) [ -n "$(find . -name "$src" -type f)" ] || problems+=("README.md:$line: installs $src, which the build does not ship") ;;
    esac
  done
done < <(grep -nE '^ *install ' README.md)

[ ${#problems[@]} -eq 0 ] || { printf '%s\n' "${problems[@]}"; fail "files name places or names of their own"; }
echo "$(wc -w <<<"$shipped") shipped files name only the layout's places and names"
