#!/bin/sh
# CTest's way into Wine: wine-run.sh WINE PROGRAM.exe [ARGS...], for the build's listing of each
# suite's cases and for the test runs.
#
# A listing goes through a file: a Wine service that the program happens to start keeps its
# standard streams open, and a pipe would then never end (seen once in CI, after the whole list).
# A listing changes nothing, so one that fails or does not end in time is asked again; a test run
# is never repeated.
set -u
wine=$1
shift
if [ "${2:-}" != "--gtest_list_tests" ]; then
  exec "$wine" "$@"
fi
out=$(mktemp) || exit 1
attempt=1
while :; do
  timeout -k 5 40 "$wine" "$@" >"$out" 2>&1
  rc=$?
  if [ "$rc" -eq 0 ] || [ "$attempt" -eq 3 ]; then break; fi
  echo "wine-run.sh: listing $1 ended with $rc (124: no end within 40 s); asking again" >&2
  attempt=$((attempt + 1))
done
cat "$out"
rm -f "$out"
exit "$rc"
