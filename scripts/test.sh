#!/usr/bin/env bash
# Installs what the tests need and runs every test:
#   1. the C++ suite (GoogleTest through ctest) built with g++;
#   2. the Python suite (pytest against the installed package);
#   3. the C++ suite built with clang, under AddressSanitizer + UndefinedBehaviorSanitizer,
#      and under ThreadSanitizer;
#   4. every libFuzzer target for a bounded time under both sanitizers (scripts/fuzz.sh);
#   5. the Python suite against an extension built with AddressSanitizer + UBSan, and the
#      threaded Python tests against one built with ThreadSanitizer (scripts/sanitize_python.sh);
#   6. the Python API under the atheris fuzzer for a bounded time.
#   scripts/test.sh           everything
#   scripts/test.sh --quick   steps 1 and 2
# FUZZ_SECONDS (default 60) is the time each fuzz target runs.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1
fuzz_seconds="${FUZZ_SECONDS:-60}"

# GoogleTest and Ninja for the C++ suite; clang with its sanitizer and libFuzzer runtimes;
# headless Chromium and its driver for the browser checks of the HTML tear sheet.
if [ ! -f /usr/include/gtest/gtest.h ] || ! command -v ninja >/dev/null ||
   ! command -v clang++-19 >/dev/null || [ ! -x /usr/bin/chromium ] ||
   [ ! -x /usr/bin/chromedriver ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq libgtest-dev ninja-build cmake clang-19 libclang-rt-19-dev \
    chromium chromium-driver >/dev/null
fi

python3 -m pip install -q --upgrade pip >/dev/null 2>&1 || true
python3 -m pip install -q ".[test]"

started=$SECONDS
step() {
  echo
  echo "==== $* ($((SECONDS - started)) s so far)"
}
cxx_suite() {  # preset
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  ctest --preset "$1" -j2
}

step "C++ suite, g++"
cxx_suite dev

step "Python suite"
python3 -m pytest -q tests/python

if [ "$quick" = 1 ]; then
  exit 0
fi

step "C++ suite, clang"
cxx_suite clang

step "C++ suite, AddressSanitizer + UndefinedBehaviorSanitizer"
cxx_suite asan

step "C++ suite, ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" cxx_suite tsan

step "fuzz targets, ${fuzz_seconds} s each"
bash scripts/fuzz.sh "$fuzz_seconds"

step "Python suite against sanitized extensions"
bash scripts/sanitize_python.sh

step "Python API fuzzer, ${fuzz_seconds} s"
python3 -m pip install -q atheris
bash scripts/fuzz_python.sh "$fuzz_seconds"

step "done"
