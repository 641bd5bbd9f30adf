#!/usr/bin/env bash
# Runs every fuzz target in turn from its committed corpus, in the fuzzer's own process, and prints each one's
# runs, time and runs per second. Usage: tests/fuzz/campaign.sh [runs per target] [build folder]
# (default 10000000 runs, build-fuzz; configured with CC=clang CXX=clang++ and -DZYR_FUZZ=ON).
# New inputs and any crash go to a work folder that is printed and kept; a crash to minimise
# and commit is named there.
set -euo pipefail

runs=${1:-10000000}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-$root/build-fuzz}
targets=(manifest_fuzz loose_file_list_fuzz p4k_records_fuzz pak_answer_fuzz loose_answer_fuzz)

cmake --build "$build" --target "${targets[@]}"
work=$(mktemp -d /tmp/zyr-fuzz-XXXXXX)
echo "Work folder: $work"
failed=0
for target in "${targets[@]}"; do
  mkdir -p "$work/$target/corpus" "$work/$target/crashes"
  start=$(date +%s.%N)
  status=0
  # The committed corpus is read, never written: new inputs go to the work folder.
  "$build/tests/fuzz/$target" -runs="$runs" -print_final_stats=1 \
      -artifact_prefix="$work/$target/crashes/" \
      "$work/$target/corpus" "$root/tests/fuzz/corpus/$target" \
      >"$work/$target/log" 2>&1 || status=$?
  end=$(date +%s.%N)
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target/log" | tail -1)
  seconds=$(echo "$end - $start" | bc)
  rate=$(echo "${done_runs:-0} / ($seconds + 0.001)" | bc)
  if [ "$status" -eq 0 ]; then verdict=clean; else verdict="FAILED (exit $status)"; failed=1; fi
  printf '%-22s %12s runs in %8.1f s, %8s runs/s: %s\n' "$target" "${done_runs:-?}" "$seconds" \
      "$rate" "$verdict"
  [ "$status" -eq 0 ] || grep -m5 -E 'ERROR|Assertion|Test unit written' "$work/$target/log" || true
done
exit $failed
