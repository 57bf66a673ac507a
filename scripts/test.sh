#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds and runs every test on x86-64, on i386 (-m32) and on x86-64 with
# AddressSanitizer and UndefinedBehaviorSanitizer; the concurrency tests
# (CTest label "thread") once more under ThreadSanitizer; every
# fuzz target for a short smoke run (scripts/fuzz.sh 20, all at once); and
# the package install test when it is there. Compiler warnings are errors
# in these builds; the tree's layout is checked first (scripts/format_check.sh).
# Ends with one line that says how it went.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" yes

jobs=${SATLINK_TEST_JOBS:-8}  # most tests wait on the line, not the CPU
build_jobs=${SATLINK_BUILD_JOBS:-$(nproc)}
export SATLINK_BUILD_JOBS=$build_jobs
started=$(date +%s)
passed=()
failed=()
note() { if [ "$2" -eq 0 ]; then passed+=("$1"); else failed+=("$1"); fi; }

# run NAME "CTEST ARGS" CMAKE ARGS...
run() {
  local name=$1 filter=$2; shift 2
  local build="$root/build/$name"
  echo "=== $name ==="
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSATLINK_WERROR=ON "$@" > /dev/null
  cmake --build "$build" -j"$build_jobs"
  local rc=0 args
  read -r -a args <<< "$filter"  # ctest arguments, split without globbing
  rm -f "$build/tests/fault_matrix_summary.txt"
  (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 300 "${args[@]}") || rc=1
  note "$name" "$rc"
  if [ -f "$build/tests/fault_matrix_summary.txt" ]; then sed "s/^/$name: /" "$build/tests/fault_matrix_summary.txt"; fi
}

echo "=== format ==="
rc=0
"$root/scripts/format_check.sh" || rc=1
note format "$rc"

# The fault matrix cells that spend a command's whole timeout run once, in
# the x86-64 build; the other builds run the rest of the matrix.
waits_out="-E FaultMatrix.*/(Silence|ShortHeader|LongLength|ChatterPastDeadline|OtherSessionsPastDeadline|LateReply)_"
run x86-64 ""
run i386 "$waits_out" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$root/extrato/tests/lsan.supp" \
  run sanitizers "$waits_out" -DSATLINK_SANITIZE=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run tsan "-L thread" -DSATLINK_TSAN=ON

echo "=== fuzz (smoke) ==="
rc=0
"$root/scripts/fuzz.sh" 20 || rc=1
note fuzz "$rc"

if [ -x "$root/scripts/package_test.sh" ]; then
  echo "=== package ==="
  rc=0
  "$root/scripts/package_test.sh" || rc=1
  note package "$rc"
fi

minutes=$(( ($(date +%s) - started + 59) / 60 ))
if [ ${#failed[@]} -eq 0 ]; then
  echo "All passed: ${passed[*]} (${minutes} min)."
  exit 0
fi
echo "FAILED: ${failed[*]}; passed: ${passed[*]:-none} (${minutes} min)."
exit 1
