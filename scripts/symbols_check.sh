#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks the symbols files the packages ship (their control file "symbols",
# as dpkg-gensymbols wrote it from debian/*.symbols and, for libsatlink4, the
# build's list of the catalogue's functions) against the libraries of the
# previous release: a symbol that release exports carries a version no newer
# than it, a symbol it lacks carries a newer one (no later than this
# release's), and no symbol it exports is missing from the file. A program
# built against a symbol then depends on a package version that has it.
#
#   scripts/symbols_check.sh OLD NEW   OLD: the previous release's packages
#                                      (scripts/release_packages.sh), NEW:
#                                      this build's (scripts/package.sh),
#                                      every architecture each was built for
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: symbols_check.sh OLD NEW}
new=${2:?usage: symbols_check.sh OLD NEW}
current=$(cd "$root" && dpkg-parsechangelog -SVersion)
current=${current#*:}
current=${current%-*}
work=$(mktemp -d /tmp/satlink-symbols.XXXXXX)
trap 'rm -rf "$work"' EXIT

errors=0
bad() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }
checked=0
shipped=0
for deb in "$new"/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  rm -rf "$work/control"
  dpkg-deb -e "$deb" "$work/control"
  [ -f "$work/control/symbols" ] || continue
  package=$(dpkg-deb -f "$deb" Package)
  arch=$(dpkg-deb -f "$deb" Architecture)
  shipped=$((shipped + 1))
  symbols=$work/control/symbols
  soname=$(sed -n -E 's/^([^#* ][^ ]*) .*#MINVER#.*/\1/p' "$symbols" | head -n 1)
  [ -n "$soname" ] || { bad "$deb: its symbols file names no library"; continue; }
  # symbol (name@version-node) and its minimal version, one a line
  sed -n -E 's/^ ([^ ]+) ([^ ]+).*/\1 \2/p' "$symbols" > "$work/$package.$arch.listed"
  old=$(ls "$dir/${package}_"*"_$arch.deb" 2> /dev/null | head -n 1 || true)
  : > "$work/$package.$arch.old"
  previous=
  if [ -n "$old" ]; then
    previous=$(dpkg-deb -f "$old" Version)
    previous=${previous#*:}
    previous=${previous%-*}
    rm -rf "$work/x"
    dpkg-deb -x "$old" "$work/x"
    lib=$(find "$work/x" -name "$soname" | head -n 1)
    [ -n "$lib" ] || { bad "$old holds no $soname"; continue; }
    # name@version-node, as the symbols file writes it (Base: no node)
    nm -D --defined-only "$lib" | awk '{ n = $NF; if (n !~ /@/) n = n "@Base"; sub(/@@/, "@", n); print n }' |
      sort -u > "$work/$package.$arch.old"
  else
    # A package new since that release: every symbol is newer than it.
    previous=$(dpkg-deb -f "$(ls "$dir"/libsatlink4_*_"$arch".deb | head -n 1)" Version 2> /dev/null || true)
    previous=${previous#*:}
    previous=${previous%-*}
    [ -n "$previous" ] || { bad "no libsatlink4 package of the previous release for $arch in $dir"; continue; }
  fi
  while read -r name minver; do
    if grep -qxF "$name" "$work/$package.$arch.old"; then
      dpkg --compare-versions "$minver" le "$previous" \
        || bad "$package ($arch): $name is in $previous already, the file says $minver"
    else
      dpkg --compare-versions "$minver" gt "$previous" \
        || bad "$package ($arch): $name is not in $previous, the file says $minver"
    fi
    dpkg --compare-versions "$minver" le "$current" \
      || bad "$package ($arch): $name at $minver, newer than this release, $current"
    checked=$((checked + 1))
  done < "$work/$package.$arch.listed"
  while read -r name; do
    grep -q "^$name " "$work/$package.$arch.listed" || bad "$package ($arch): $previous exports $name, the symbols file lost it"
  done < "$work/$package.$arch.old"
done
[ "$shipped" -gt 0 ] || bad "no package in $new ships a symbols file"
[ "$errors" -eq 0 ] || { echo "$errors symbols filed under a wrong version" >&2; exit 1; }
echo "symbols files agree with the previous release's libraries: $checked symbol checks"
