#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the demo AC against a freshly started simulated device, in a scratch
# directory with its own sattervo.ini. Usage: run_demo.sh SIMULATOR DEMO SALE [TOOL [OUTDIR]]
# With TOOL (the satlink command), the sale's and the cancellation's extratos
# are printed, as ESC/POS to a file and as PDF, into OUTDIR (default: kept
# only for the run).
set -euo pipefail
sim=$(realpath "$1"); demo=$(realpath "$2"); sale=$(realpath "$3")
tool=${4:+$(realpath "$4")}; outdir=${5:-}

work=$(mktemp -d /tmp/satlink-demo.XXXXXX)
code=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')  # fresh per run
"$sim" > "$work/sim.out" 2> "$work/sim.err" &
sim_pid=$!
cleanup() { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The simulator prints its port name first.
for _ in $(seq 1 50); do
  port=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "${port:-}" ]; then echo "the simulator did not start" >&2; cat "$work/sim.err" >&2; exit 1; fi

cat > "$work/sattervo.ini" <<INI
[DEBUG]
LOG_ENABLE = 1
LOG_LEVEL = 1
LOG_FILE = $work/satlink.log

[DEVICE]
PORT = $port
KEEP_OPEN = 1
INI

cd "$work"
status=0
SATLINK_DEMO_CODE="$code" "$demo" "$sale" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- library log ---" >&2
  cat "$work/satlink.log" >&2 || true
  exit "$status"
fi

if [ -n "$tool" ]; then
  # The receipts of the day: what the till's printer gets, and the PDF.
  dest=${outdir:-$work/extratos}
  mkdir -p "$dest"
  echo
  for doc in venda cancelamento; do
    extra=()
    [ "$doc" = cancelamento ] && extra=(--venda "$work/cfe-venda.xml")
    "$tool" extrato "$work/cfe-$doc.xml" "${extra[@]}" --impressora "$dest/extrato-$doc.escpos"
    "$tool" extrato "$work/cfe-$doc.xml" "${extra[@]}" --formato pdf --impressora "$dest/extrato-$doc.pdf"
  done
  "$tool" extrato "$work/cfe-venda.xml"
  for f in "$dest"/extrato-*; do
    [ -s "$f" ] || { echo "extrato vazio: $f" >&2; exit 1; }
  done
  if command -v pdftotext > /dev/null; then
    pdftotext "$dest/extrato-cancelamento.pdf" - | grep -q "CANCELAMENTO" ||
      { echo "o PDF do cancelamento não diz CANCELAMENTO" >&2; exit 1; }
  fi
  echo "Extratos em $dest: $(cd "$dest" && ls | tr '\n' ' ')"
fi
exit 0
