#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The examples of the man pages come out as written, on a narrow page too:
# every line of a ``` block is a whole line of the rendered page (no
# filling, no hyphenation, no typographic dashes), so copying it works; and
# no example is left as a filled, tab-indented paragraph.
# Usage: man_examples_test.sh PAGE.scd...
set -euo pipefail
command -v scdoc >/dev/null || { echo "SKIPPED: scdoc não está instalado"; exit 77; }
command -v groff >/dev/null || { echo "SKIPPED: groff não está instalado"; exit 77; }
status=0
for page in "$@"; do
  rendered=$(scdoc < "$page" | groff -k -man -Tutf8 -rLL=60n -P -cbou 2>/dev/null | sed 's/^ *//')
  # The lines of every literal block, as the page's source has them.
  # scdoc's one escape, \\ for a backslash, undone.
  examples=$(awk '/^[\t ]*```/ { inside = !inside; next } inside { sub(/^[\t ]+/, ""); print }' "$page" |
    sed 's/\\\\/\\/g')
  [ -n "$examples" ] || { echo "FALHOU: $page não tem exemplos em blocos \`\`\`"; status=1; continue; }
  while IFS= read -r line; do
    [ -z "$line" ] && continue
    grep -Fxq -- "$line" <<< "$rendered" || { echo "FALHOU: $page: exemplo alterado: $line"; status=1; }
  done <<< "$examples"
  # A tab-indented paragraph whose lines end in ++ is filled and hyphenated.
  if awk '/^```/ { inside = !inside } !inside && /^\tsatlink.*\+\+$/ { found = 1 } END { exit !found }' "$page"; then
    echo "FALHOU: $page: exemplo fora de bloco literal"; status=1
  fi
done
[ "$status" -eq 0 ] && echo ok
exit "$status"
