#!/usr/bin/env bash
# Runs every fuzz target in a clang build tree for a bounded time each,
# starting from the checked-in seed corpus beside its source when there is one.
#
# Targets run side by side, FUZZ_JOBS at a time (default: one per core, as
# many as leave each 1.5 GB of the machine's memory; a target is one thread),
# so the stage lasts about (targets / jobs) x seconds however many targets
# there are. Each run has its own scratch corpus and log; a failed target's
# log tail is printed once every run has ended, and the exit status is 1
# when any target failed.
set -euo pipefail
build=${1:?build dir}
seconds=${2:-20}
if [ -z "${FUZZ_JOBS:-}" ]; then
  mem_jobs=$(( $(awk '/MemTotal/ {print $2}' /proc/meminfo) / 1536000 ))
  jobs=$(nproc)
  ((mem_jobs < jobs)) && jobs=$mem_jobs
else
  jobs=$FUZZ_JOBS
fi
((jobs >= 1)) || jobs=1
mapfile -t targets < <(find "$build" -type f -executable -name '*_fuzz' | sort)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets built"
  exit 0
fi
# The fuzz tree's sanitizers recover from undefined behaviour by default,
# which would report it and carry on: a target that meets it must fail.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# libFuzzer looks for leaks itself after any input whose allocations and
# frees do not balance, which is where a decoder's leak shows. The
# sanitizer's own whole-process check at exit adds nothing to that, and its
# thread tracer has crashed there on a loaded machine ("Tracer caught
# signal 11" after the last input), failing a clean target.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}leak_check_at_exit=0"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target: its exit status goes to $work/<name>.rc, its output to .log.
run_one() {
  local t=$1 name corpus seeds rc=0
  name=$(basename "$t")
  corpus="$work/$name.corpus"
  mkdir -p "$corpus"
  seeds=$(find . -path ./build -prune -o -type d -name "${name}_corpus" -print | head -n1)
  local args=("$corpus")
  [ -n "$seeds" ] && args+=("$seeds")
  # An input takes milliseconds; the per-input limit is there to catch a
  # hang, which never ends. 10 s was met by 15-byte inputs on a machine
  # stalled by other builds beside the run (five targets at the same
  # moment), so the limit leaves room for such a stall.
  "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 -print_final_stats=0 "${args[@]}" \
    >"$work/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.rc"
  rm -rf "$corpus"
}

echo "fuzz: ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait || true

status=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  rc=$(cat "$work/$name.rc" 2>/dev/null || echo "missing")
  if [ "$rc" != 0 ]; then
    echo "fuzz: $name FAILED (exit $rc)"
    tail -n 60 "$work/$name.log" 2>/dev/null || true
    status=1
  fi
done
((status == 0)) && echo "fuzz: all ${#targets[@]} targets clean"
exit $status
