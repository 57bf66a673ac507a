#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a program against a freshly started simulated device: starts
# satlink-sim, writes a settings file naming its port (and a log) in a
# scratch directory, and runs the program there.
#
#   examples/with-simulator.sh PROGRAM [ARGS...]
#
# SATLINK_SIM names the simulator (default: satlink-sim on PATH). The library
# log is shown when the program fails.
set -euo pipefail
sim=${SATLINK_SIM:-satlink-sim}
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }
case $1 in */*) prog=$(realpath "$1") ;; *) prog=$1 ;; esac
shift

work=$(mktemp -d /tmp/satlink-example.XXXXXX)
"$sim" > "$work/sim.out" 2> "$work/sim.err" &
sim_pid=$!
cleanup() { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The simulator prints its port name (e.g. pts/3) first.
port=
for _ in $(seq 1 50); do
  port=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then echo "the simulator did not start" >&2; cat "$work/sim.err" >&2; exit 1; fi

cat > "$work/sattervo.ini" <<INI
[DEBUG]
LOG_ENABLE = 1
LOG_LEVEL = 1
LOG_FILE = $work/satlink.log

[DEVICE]
PORT = $port
KEEP_OPEN = 1
INI

status=0
(cd "$work" && SATLINK_CONFIG="$work/sattervo.ini" "$prog" "$@") || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- library log ---" >&2
  cat "$work/satlink.log" >&2 || true
fi
exit "$status"
