#!/bin/sh
# CTest's way into Wine: wine-run.sh WINE PROGRAM.exe [ARGS...], for the build's listing of each
# suite's cases and for the test runs.
#
# Output goes through a file: a Wine service that the program happens to start keeps its standard
# streams open, and a pipe would then never end (seen once in CI, after the whole list).
# A listing changes nothing, so one that fails or does not end in time is asked again. A test run
# is asked again only when it failed without printing a byte: a test program names its filter
# before any case runs, so nothing of the test has happened then (seen once in CI: a case failed
# in 0.00 s with no output, Wine having failed to start the program).
set -u
wine=$1
shift
listing=0
if [ "${2:-}" = "--gtest_list_tests" ]; then listing=1; fi
out=$(mktemp) || exit 1
attempt=1
while :; do
  if [ "$listing" -eq 1 ]; then
    timeout -k 5 40 "$wine" "$@" >"$out" 2>&1
  else
    "$wine" "$@" >"$out" 2>&1
  fi
  rc=$?
  if [ "$rc" -eq 0 ] || [ "$attempt" -eq 3 ]; then break; fi
  if [ "$listing" -eq 0 ] && [ -s "$out" ]; then break; fi
  echo "wine-run.sh: $1 ended with $rc (124: no end within 40 s); asking again" >&2
  attempt=$((attempt + 1))
done
cat "$out"
rm -f "$out"
exit "$rc"
