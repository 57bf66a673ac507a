#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Lists the files that are not formatted as the tree wants: C and C++ files
# that clang-format (.clang-format) would change, and text files with
# trailing blanks or without a final line feed (.editorconfig). Changes
# nothing; exits 1 when it listed a file.
#
#   scripts/format_check.sh [--diff] [FILE...]
#
#   --diff  show what clang-format would change, not only the file names
#   FILE    check these files only (default: every file git tracks)
#
# CLANG_FORMAT names the clang-format to use (default clang-format-14, the
# version the style was measured with: another version formats a little
# differently).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

show_diff=no
if [ "${1:-}" = --diff ]; then show_diff=yes; shift; fi
case "${1:-}" in -h|--help) sed -n '3,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac

clang_format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$clang_format" > /dev/null; then
  echo "format_check.sh: $clang_format not found (Debian package clang-format-14, or set CLANG_FORMAT)" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files)
fi

bad=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  case "$f" in
    # Fuzz seeds are bytes as they are.
    tests/fuzz/corpus/*) continue ;;
    *.c|*.h|*.cpp)
      if ! "$clang_format" --style=file "$f" | cmp -s "$f" -; then
        echo "$f: not formatted (clang-format)"
        if [ "$show_diff" = yes ]; then "$clang_format" --style=file "$f" | diff -u "$f" - | sed '1,2d' || true; fi
        bad=1
        continue
      fi
      ;;
  esac
  # Text files only: no NUL byte in them.
  if grep -qP '\x00' "$f" 2> /dev/null; then continue; fi
  if grep -qE '[[:blank:]]+$' "$f"; then
    echo "$f: trailing blanks on line $(grep -nE '[[:blank:]]+$' "$f" | head -1 | cut -d: -f1)"
    bad=1
  elif [ -s "$f" ] && [ "$(tail -c1 "$f" | od -An -c | tr -d ' ')" != '\n' ]; then
    echo "$f: no line feed at the end"
    bad=1
  fi
done
exit "$bad"
