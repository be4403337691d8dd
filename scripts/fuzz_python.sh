#!/usr/bin/env bash
# Fuzzes the Python API (parse, lint, format, evaluate, run_backtest, Market) with atheris
# for a bounded time against the installed package; fails on the first finding.
#   scripts/fuzz_python.sh          60 seconds
#   scripts/fuzz_python.sh 3600     an hour
# A finding is named in the output (its file under the scratch directory); replay it with
# KORVA_FUZZ_VERBOSE=1 python3 fuzz/python/api_fuzz.py FILE, and once fixed copy it into
# fuzz/python/corpus/ and add its case to tests/python/test_api_fuzz_regressions.py.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! python3 fuzz/python/api_fuzz.py -max_total_time="$seconds" -print_final_stats=1 \
    -dict=fuzz/python/brindle.dict fuzz/python/corpus >"$log" 2>&1; then
  tail -n 80 "$log"
  echo "the Python API fuzzer found a failure" >&2
  exit 1
fi
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
echo "   $runs executions ($((runs / seconds)) per second), $(grep -o 'cov: [0-9]*' "$log" | tail -1)"
