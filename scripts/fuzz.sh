#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the libFuzzer targets (clang-14, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them all at once, each for SECONDS
# (default 300) over its seed corpus in tests/fuzz/corpus/<target>. New
# inputs the fuzzer finds go to build/fuzz/corpus/<target>, never into the
# repository; a crashing input is kept as build/fuzz/artifacts/<target>-*.
# Prints the executions of every target; fails when any target failed.
#   scripts/fuzz.sh        the long run
#   scripts/fuzz.sh 20     the smoke run of scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
build="$root/build/fuzz"
targets=(frame reply_loop command_replies base64 discovery settings sale_out)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DSATLINK_FUZZ=ON -DSATLINK_TESTS=OFF > /dev/null
cmake --build "$build" -j"${SATLINK_BUILD_JOBS:-6}" --target fuzzers > /dev/null

mkdir -p "$build/logs" "$build/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
declare -A pid
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$build/corpus/$t" "$root/tests/fuzz/corpus/$t" > "$build/logs/$t.log" 2>&1 &
  pid[$t]=$!
done

status=0
total=0
for t in "${targets[@]}"; do
  if wait "${pid[$t]}"; then result=ok; else result=FAILED; status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  if [ -z "$runs" ] && grep -q skipped "$build/logs/$t.log"; then result="skipped ($(grep -m1 skipped "$build/logs/$t.log"))"; fi
  printf 'fuzz %-16s %10s executions in %ss: %s\n' "$t" "${runs:-0}" "$seconds" "$result"
  [ "$result" = FAILED ] && tail -40 "$build/logs/$t.log"
  total=$((total + ${runs:-0}))
done
echo "fuzz: $total executions over ${#targets[@]} targets, $([ $status -eq 0 ] && echo 'no failures' || echo 'FAILURES (see build/fuzz/logs)')"
exit "$status"
