#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The README's list of the Debian packages and every file they install, made
# from the built packages (amd64; the multiarch folder written <multiarch>,
# and the files the i386 package lacks marked), between the README's lines
# "<!-- package files: begin -->" and "<!-- package files: end -->".
#
#   scripts/readme_files.sh check DIR    fails, with the difference, when the
#                                        README's list is not the one of the
#                                        packages in DIR
#   scripts/readme_files.sh write DIR    writes the list into the README
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:?usage: readme_files.sh check|write DIR}
dir=${2:?usage: readme_files.sh check|write DIR}
readme=$root/README.md
begin='<!-- package files: begin -->'
end='<!-- package files: end -->'

files_of() {   # the regular files and links of a package, / first
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { p = $6; sub(/^\./, "", p); print p }' |
    sed -E 's,/(x86_64|i386)-linux-gnu/,/<multiarch>/,g' | sort
}
generate() {
  local deb package i386 f
  echo "$begin"
  for deb in "$dir"/*_amd64.deb; do
    case $deb in *-dbgsym_*) continue ;; esac
    package=$(dpkg-deb -f "$deb" Package)
    i386=$(ls "$dir/${package}_"*_i386.deb 2> /dev/null | head -n 1 || true)
    echo
    if [ -n "$i386" ]; then echo "\`$package\` (amd64, i386):"; else echo "\`$package\` (amd64 only):"; fi
    echo
    [ -z "$i386" ] || files_of "$i386" > "${tmp}/i386"
    files_of "$deb" | while IFS= read -r f; do
      if [ -n "$i386" ] && ! grep -qxF "$f" "${tmp}/i386"; then echo "    $f    (amd64 only)"; else echo "    $f"; fi
    done
  done
  echo
  echo "$end"
}
tmp=$(mktemp -d /tmp/satlink-readme.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
generate > "$tmp/list"
grep -qxF "$begin" "$readme" && grep -qxF "$end" "$readme" || { echo "README.md lacks the lines $begin and $end" >&2; exit 1; }
sed -n "/^$begin\$/,/^$end\$/p" "$readme" > "$tmp/readme"
case $mode in
  check)
    if ! diff -u "$tmp/readme" "$tmp/list" >&2; then
      echo "FAIL: README.md's list of package files is not the packages' (- README, + packages); scripts/readme_files.sh write $dir" >&2
      exit 1
    fi
    echo "README.md lists every package and every file they install" ;;
  write)
    awk -v list="$tmp/list" -v b="$begin" -v e="$end" '
      $0 == b { while ((getline l < list) > 0) print l; skip = 1; next }
      $0 == e { skip = 0; next }
      !skip { print }' "$readme" > "$tmp/new"
    cat "$tmp/new" > "$readme" ;;
  *) echo "usage: readme_files.sh check|write DIR" >&2; exit 2 ;;
esac
