#!/usr/bin/env bash
# Runs test programs side by side, JOBS at a time, and fails when any fails.
#
#   run-parallel.sh JOBS DIR [PREFIX...] < LIST
#
# Each line of LIST is a program below DIR and its arguments (split on
# blanks; blank lines and lines starting with # are skipped); it runs as
# `PREFIX... DIR/program args...`. Each program's output goes to a log of
# its own, printed whole under its name once that program ends, so the
# outputs of programs running together never interleave. Programs start in
# the order of LIST: put the longest first, so the run lasts about as long
# as its slowest program rather than the slowest one started last.
set -euo pipefail
if (($# < 2)); then
  echo "usage: run-parallel.sh JOBS DIR [PREFIX...] < LIST" >&2
  exit 2
fi
jobs=$1
dir=$2
shift 2
prefix=("$@")
[[ $jobs =~ ^[0-9]+$ ]] && ((jobs >= 1)) || jobs=1

lines=()
while IFS= read -r line || [ -n "$line" ]; do
  [[ -z ${line// /} || $line == \#* ]] && continue
  lines+=("$line")
done
if ((${#lines[@]} == 0)); then
  echo "run-parallel: nothing to run" >&2
  exit 2
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

declare -A name_of start_of
failed=()
start=$SECONDS

# Prints one ended program's block and records its result.
report() {
  local pid=$1 rc=$2 i=${name_of[$1]}
  local -a words
  read -ra words <<<"${lines[$i]}"
  local name
  name=$(basename "${words[0]}")
  local took=$((SECONDS - start_of[$pid]))
  if ((rc == 0)); then
    echo "==== $name: passed (${took} s)"
  else
    echo "==== $name: FAILED, exit $rc (${took} s): ${lines[$i]}"
    failed+=("$name")
  fi
  cat "$work/$i.log"
}

# Waits for any one running program and reports it.
reap() {
  local pid rc=0
  wait -n -p pid "${pids[@]}" || rc=$?
  local keep=()
  for p in "${pids[@]}"; do [ "$p" != "$pid" ] && keep+=("$p"); done
  pids=("${keep[@]}")
  report "$pid" "$rc"
}

echo "run-parallel: ${#lines[@]} programs, $jobs at a time"
for i in "${!lines[@]}"; do
  ((${#pids[@]} >= jobs)) && reap
  read -ra words <<<"${lines[$i]}"
  words[0]="$dir/${words[0]}"
  "${prefix[@]}" "${words[@]}" >"$work/$i.log" 2>&1 </dev/null &
  pids+=("$!")
  name_of[$!]=$i
  start_of[$!]=$SECONDS
done
while ((${#pids[@]} > 0)); do reap; done

took=$((SECONDS - start))
if ((${#failed[@]} > 0)); then
  echo "run-parallel: ${#failed[@]} of ${#lines[@]} FAILED in ${took} s: ${failed[*]}"
  exit 1
fi
echo "run-parallel: all ${#lines[@]} passed in ${took} s"
