#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the demo AC against a freshly started simulated device, in a scratch
# directory with its own sattervo.ini. Usage: run_demo.sh SIMULATOR DEMO SALE
set -euo pipefail
sim=$(realpath "$1"); demo=$(realpath "$2"); sale=$(realpath "$3")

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
fi
exit "$status"
