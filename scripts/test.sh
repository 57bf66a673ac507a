#!/usr/bin/env bash
# Builds and runs every test three times: x86-64, i386 (-m32) and x86-64
# with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" yes

jobs=${SATLINK_TEST_JOBS:-8}  # most tests wait on the line, not the CPU
status=0
run() {
  local name=$1; shift
  local build="$root/build/$name"
  echo "=== $name ==="
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > /dev/null
  cmake --build "$build" -j"$(nproc)"
  (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 300) || status=1
}
run x86-64
run i386 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run sanitizers -DSATLINK_SANITIZE=ON
[ "$status" -eq 0 ] && echo "All tests passed on x86-64, i386 and with sanitizers."
exit "$status"
