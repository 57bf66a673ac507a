#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds and runs every test on x86-64, on i386 (-m32) and on x86-64 with
# AddressSanitizer and UndefinedBehaviorSanitizer; the concurrency tests
# (CTest label "thread") once more under ThreadSanitizer; every
# fuzz target for a short smoke run (scripts/fuzz.sh 20, all at once); and
# the package install test when it is there. Compiler warnings are errors
# in these builds; the tree's layout is checked first (scripts/format_check.sh).
# Ends with one line that says how it went.
#
# Most tests wait on the line, not on the CPU, so each build's tests run in
# the background while the next tree compiles; at most two builds' tests run
# at once, and the packages build while the last of them run. Each build's
# test output is shown whole when its tests end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" yes

# Tests at once per build: they mostly wait on the line, so a machine with
# cores to spare runs twice as many.
jobs=${SATLINK_TEST_JOBS:-$(($(nproc) >= 8 ? 16 : 8))}
build_jobs=${SATLINK_BUILD_JOBS:-$(nproc)}
export SATLINK_BUILD_JOBS=$build_jobs
started=$(date +%s)
passed=()
failed=()
# note NAME RC SECONDS: records how a stage went and how long it took.
note() {
  if [ "$2" -eq 0 ]; then passed+=("$1"); else failed+=("$1"); fi
  echo "--- $1: $([ "$2" -eq 0 ] && echo passed || echo FAILED) in $3 s"
}

# The test trees are optimised as shipped, with line tables for the
# sanitizers' reports but without the rest of the debug information, which
# nothing here reads and which takes nearly a third of the compiler's time.
test_flags="-O2 -g1 -DNDEBUG"
# build NAME [--target TARGET] CMAKE ARGS...: configures and compiles one
# tree (or TARGET of it), in the foreground. A tree that does not build
# counts as that build failed.
declare -A built
build() {
  local name=$1; shift
  local target=()
  if [ "${1:-}" = --target ]; then target=(--target "$2"); shift 2; fi
  local dir="$root/build/$name" t0 rc=0
  t0=$(date +%s)
  echo "=== $name: build ==="
  { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSATLINK_WERROR=ON \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="$test_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$test_flags" "$@" > /dev/null &&
    cmake --build "$dir" -j"$build_jobs" "${target[@]}"; } || rc=1
  echo "--- $name: build $([ "$rc" -eq 0 ] && echo done || echo FAILED) in $(($(date +%s) - t0)) s"
  built[$name]=$rc
}

# start_tests NAME "CTEST ARGS" [VAR=VALUE...]: runs a built tree's tests in
# the background, with these variables set for them alone.
declare -A test_pid
start_tests() {
  local name=$1 filter=$2; shift 2
  local dir="$root/build/$name"
  if [ "${built[$name]}" -ne 0 ]; then
    note "$name" 1 0
    return
  fi
  local args
  read -r -a args <<< "$filter"  # ctest arguments, split without globbing
  rm -f "$dir/tests/fault_matrix_summary.txt"
  echo "=== $name: tests started ==="
  (
    t0=$(date +%s)
    rc=0
    cd "$dir" && env "$@" ctest --output-on-failure -j"$jobs" --timeout 300 "${args[@]}" > "$dir/test.log" 2>&1 || rc=1
    echo "$rc $(($(date +%s) - t0))" > "$dir/test.result"
  ) &
  test_pid[$name]=$!
}

# finish_tests NAME: waits for a build's tests, then shows them.
finish_tests() {
  local name=$1
  local dir="$root/build/$name"
  [ -n "${test_pid[$name]:-}" ] || return 0
  wait "${test_pid[$name]}" || true
  unset "test_pid[$name]"
  echo "=== $name: tests ==="
  cat "$dir/test.log"
  local rc=1 seconds=0
  if [ -f "$dir/test.result" ]; then read -r rc seconds < "$dir/test.result"; fi
  note "$name" "$rc" "$seconds"
  if [ -f "$dir/tests/fault_matrix_summary.txt" ]; then sed "s/^/$name: /" "$dir/tests/fault_matrix_summary.txt"; fi
}
# Whatever still runs in the background ends with this script.
trap 'for p in "${test_pid[@]}"; do kill -- "$p" 2> /dev/null || true; done' EXIT

echo "=== format ==="
t0=$(date +%s)
rc=0
"$root/scripts/format_check.sh" || rc=1
note format "$rc" $(($(date +%s) - t0))

# The tests labelled "long" (the fault matrix's cells that wait out the
# timeout of every command, as the simulator's fault table marks them) run
# once, in the x86-64 build; the other builds wait it out on the command
# with the shortest timeout only.
build x86-64
start_tests x86-64 ""
build i386 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake"
start_tests i386 "-LE long"
build sanitizers -DSATLINK_SANITIZE=ON
finish_tests x86-64
start_tests sanitizers "-LE long" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LSAN_OPTIONS=suppressions="$root/extrato/tests/lsan.supp"
# Only what the tests of concurrent calls run (checked below).
build tsan --target thread_tests -DSATLINK_TSAN=ON

echo "=== fuzz (smoke) ==="
t0=$(date +%s)
rc=0
"$root/scripts/fuzz.sh" 20 || rc=1
note fuzz "$rc" $(($(date +%s) - t0))

# The packages build (twice, and the previous release's) while the last
# tests run; the rest of the package test runs alone, as it installs them and
# runs the hub as a service.
package_test=$root/scripts/package_test.sh
if [ -x "$package_test" ]; then
  echo "=== package: build started ==="
  package_t0=$(date +%s)
  "$package_test" build > "$root/build/package-build.log" 2>&1 &
  package_pid=$!
  test_pid[package-build]=$package_pid
fi

finish_tests i386
start_tests tsan "-L thread" TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
finish_tests sanitizers
finish_tests tsan
# The ThreadSanitizer tree lists every test of concurrent calls the whole
# x86-64 tree has: one whose program the target missed would not run there.
thread_list() { (cd "$root/build/$1" && ctest -N -L thread | sed -n 's/^ *Test *#[0-9]*: //p' | sort); }
if [ "${built[tsan]}" -eq 0 ] && [ "${built[x86-64]}" -eq 0 ]; then
  rc=0
  diff <(thread_list x86-64) <(thread_list tsan) || rc=1
  [ "$rc" -eq 0 ] || echo "the ThreadSanitizer build lacks these tests (-) of concurrent calls: thread_tests misses their programs"
  note tsan-coverage "$rc" 0
fi

if [ -x "$package_test" ]; then
  rc=0
  wait "$package_pid" || rc=1
  unset "test_pid[package-build]"
  echo "=== package ==="
  cat "$root/build/package-build.log"
  [ "$rc" -ne 0 ] || "$package_test" check || rc=1
  note package "$rc" $(($(date +%s) - package_t0))
fi

minutes=$((($(date +%s) - started + 59) / 60))
if [ ${#failed[@]} -eq 0 ]; then
  echo "All passed: ${passed[*]} (${minutes} min)."
  exit 0
fi
echo "FAILED: ${failed[*]}; passed: ${passed[*]:-none} (${minutes} min)."
exit 1
