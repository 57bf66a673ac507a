#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds an optimised satlink (Release, its own build folder) and measures it
# against satlink-sim: for each case the pacing floor of the same exchange
# beside satlink's wall time, CPU per command and memory growth, then the
# goals met or missed.
#
#   scripts/bench.sh [--arch x86-64|i386] [--count N] [--case TEXT] [--micro]
#
#   --arch    build and measure the x86-64 (default) or the i386 library
#   --count   commands per small case (default 1000); the larger cases take
#             fewer in proportion
#   --case    only the cases whose name contains TEXT
#   --micro   afterwards, the in-process micro benchmarks (x86-64 only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

arch=x86-64
count=1000
only=()
micro=no
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=${2:?--arch needs x86-64 or i386}; shift 2 ;;
    --count) count=${2:?--count needs a number}; shift 2 ;;
    --case) only=(--case "${2:?--case needs a text}"); shift 2 ;;
    --micro) micro=yes; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

toolchain=()
case "$arch" in
  x86-64) "$root/scripts/deps.sh" no ;;
  i386) "$root/scripts/deps.sh" yes; toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake") ;;
  *) echo "bench.sh: --arch is x86-64 or i386" >&2; exit 2 ;;
esac

build="$root/build/bench-$arch"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSATLINK_TESTS=OFF "${toolchain[@]}" > /dev/null
targets=(satlink satlink-sim satlink-bench)
if [ "$micro" = yes ]; then
  if [ "$arch" = i386 ]; then
    echo "bench.sh: the micro benchmarks build for x86-64 only (no i386 Google Benchmark here)" >&2
    micro=no
  else
    targets+=(satlink-micro)
  fi
fi
cmake --build "$build" -j6 --target "${targets[@]}" > /dev/null

status=0
"$build/bench/satlink-bench" --sim "$build/sim/satlink-sim" --count "$count" --arch "$arch" "${only[@]}" || status=$?
if [ "$micro" = yes ]; then
  echo
  "$build/bench/satlink-micro" || status=$?
fi
exit "$status"
