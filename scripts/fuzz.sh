#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each for a bounded time; fails on the first finding.
#   scripts/fuzz.sh            every target for 60 seconds
#   scripts/fuzz.sh 3600 eval  one target for an hour
# A finding is written to build/fuzz/findings/<target>-crash-<hash> (or leak-, timeout-,
# oom-); replay it with build/fuzz/fuzz_<target> FILE, and once fixed copy it into
# fuzz/corpus/<target>/ so that every test build replays it. Inputs a run discovers are
# kept in build/fuzz/corpus/<target>/ and seed the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(json_reader expr_reader brindle_roundtrip brindle_lint eval)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

dict_of() {
  case "$1" in
    json_reader | expr_reader) echo "-dict=fuzz/json.dict" ;;
    brindle_roundtrip | brindle_lint) echo "-dict=fuzz/brindle.dict" ;;
    *) echo "" ;;
  esac
}

mkdir -p build/fuzz/findings
for target in "${targets[@]}"; do
  work="build/fuzz/corpus/$target"
  mkdir -p "$work"
  log="build/fuzz/$target.log"
  echo "== $target: ${seconds}s"
  # shellcheck disable=SC2046
  if ! "build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$target-" \
      $(dict_of "$target") "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $target found a failure; see build/fuzz/findings/" >&2
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  echo "   $runs executions ($((runs / seconds)) per second), $(grep -o 'cov: [0-9]*' "$log" | tail -1)"
done
