#!/usr/bin/env bash
# Runs CTest in the current build tree and gives the tests that failed one
# second try, naming them: a test that passes only the second time depends
# on timing or on a neighbour, and is to be mended, not hidden.
#
#   ctest-second-try.sh CTEST_ARGS...
#
# The first run is CTest with CTEST_ARGS. When it fails, the tests it lists
# in Testing/Temporary/LastTestsFailed.log run once more (--rerun-failed,
# with the same arguments); the step fails when any of them fails again.
# The line "tests that needed a second try: ..." comes at the end, just
# before the second run's closing summary, so CTest's closing line stays
# the last thing printed. KIVO_SECOND_TRY=0 leaves out the second try.
set -uo pipefail
failed_log=Testing/Temporary/LastTestsFailed.log
rm -f "$failed_log"

ctest "$@"
rc=$?
if ((rc == 0)) || [ "${KIVO_SECOND_TRY:-1}" = 0 ] || [ ! -s "$failed_log" ]; then
  exit "$rc"
fi
# Each line of the log is NUMBER:NAME.
first=$(sed 's/^[0-9]*://' "$failed_log" | tr '\n' ' ')
first=${first% }
echo
echo "==== a second try of: $first"

# The second run's closing summary (from its "% tests passed" line on) is
# held back until the names are printed.
held=$(mktemp)
trap 'rm -f "$held"' EXIT
ctest "$@" --rerun-failed 2>&1 | awk -v held="$held" '
  hold || /^[0-9]+% tests passed/ { hold = 1; print > held; next }
  { print; fflush() }'
rc=${PIPESTATUS[0]}
if ((rc == 0)); then
  echo "tests that needed a second try: $first"
else
  again=$( [ -s "$failed_log" ] && sed 's/^[0-9]*://' "$failed_log" | tr '\n' ' ')
  echo "tests that needed a second try: $first; failed the second time too: ${again% }"
fi
cat "$held"
exit "$rc"
