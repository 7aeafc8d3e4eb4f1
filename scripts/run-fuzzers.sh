#!/usr/bin/env bash
# Runs every fuzz target in a clang build tree for a bounded time each,
# starting from the checked-in seed corpus beside its source when there is one.
set -euo pipefail
build=${1:?build dir}
seconds=${2:-20}
status=0
mapfile -t targets < <(find "$build" -type f -executable -name '*_fuzz' | sort)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets built"
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus=$(mktemp -d)
  seeds=$(find . -path ./build -prune -o -type d -name "${name}_corpus" -print | head -n1)
  args=("$corpus")
  [ -n "$seeds" ] && args+=("$seeds")
  echo "fuzz: $name for ${seconds}s"
  if ! "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "${args[@]}" >"$corpus.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 60 "$corpus.log"; status=1
  fi
  rm -rf "$corpus" "$corpus.log"
done
exit $status
