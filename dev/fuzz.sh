#!/bin/sh
# fuzz.sh -- runs every fuzz target for a bounded time, several at once.
#
#   usage: sh dev/fuzz.sh BUILD_DIR OUT_DIR SECONDS JOBS
#
# Each program BUILD_DIR/fuzz_<name> starts from the checked-in corpus
# fuzz/corpus/<name> and from what earlier runs found in OUT_DIR/corpus/<name>;
# new inputs go to the latter only.  A failing input is saved as
# OUT_DIR/artifacts/<name>/crash-* (or leak-*, timeout-*, oom-*), the log as
# OUT_DIR/logs/<name>.log.  At most JOBS targets run at a time.  Fails when
# any target failed; prints the executions of each.
set -u

if [ "${1:-}" = --one ]; then
  # --one NAME BUILD_DIR OUT_DIR SECONDS: one target (called through xargs).
  name=$2 build=$3 out=$4 secs=$5
  rm -rf "$out/artifacts/$name"   # the failing inputs of this run only
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name" "$out/logs"
  log=$out/logs/$name.log
  # An impossible allocation returns null, as the C library's malloc does,
  # and the routine takes its documented no-scratch path; leaks are checked
  # after every input.  Any sanitizer report ends the run with the input.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz_$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -max_len=2048 -use_value_profile=1 -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$name/" \
      "$out/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1
  echo $? >"$out/logs/$name.rc"
  exit 0
fi

build=$1 out=$2 secs=$3 jobs=$4
cd "$(dirname "$0")/.." || exit 1

names=$(ls "$build" | sed -n 's/^fuzz_\([a-z0-9_]*\)$/\1/p')
[ -n "$names" ] || { echo "fuzz.sh: no fuzz targets in $build" >&2; exit 1; }
for name in $names; do
  [ -d "fuzz/corpus/$name" ] || { echo "fuzz.sh: no corpus fuzz/corpus/$name" >&2; exit 1; }
  rm -f "$out/logs/$name.rc"
done

echo "fuzzing $(echo $names | wc -w) targets for ${secs} s each, $jobs at a time"
printf '%s\n' $names | xargs -P "$jobs" -I{} sh "$0" --one {} "$build" "$out" "$secs"

status=0
printf '%-10s %12s %10s  %s\n' target executions exec/s result
for name in $names; do
  log=$out/logs/$name.log
  rc=$(cat "$out/logs/$name.rc" 2>/dev/null || echo missing)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [ "$rc" = 0 ]; then result=clean; else result="FAILED (exit $rc, log $log)"; status=1; fi
  printf '%-10s %12s %10s  %s\n' "$name" "${runs:-?}" "${rate:-?}" "$result"
done
if [ $status != 0 ]; then
  for name in $names; do
    [ "$(cat "$out/logs/$name.rc" 2>/dev/null)" = 0 ] && continue
    echo "---- $name" >&2
    grep -E -A 30 'FUZZ CHECK FAILED|ERROR: |runtime error|SUMMARY' "$out/logs/$name.log" | head -n 60 >&2
    ls "$out/artifacts/$name" >&2
  done
fi
exit $status
