#!/usr/bin/env bash
# Installs what the tests need and runs every test:
#   1. the C++ suite (GoogleTest through ctest) built with g++, then with clang;
#   2. the C++ suite under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. every libFuzzer target for a bounded time under both sanitizers (scripts/fuzz.sh);
#   4. the C++ suite under ThreadSanitizer;
#   5. the Python suite (pytest against the installed package);
#   6. the Python suite against an extension built with AddressSanitizer + UBSan, and the
#      threaded Python tests against one built with ThreadSanitizer (scripts/sanitize_python.sh);
#   7. the Python API under the atheris fuzzer for a bounded time.
#   scripts/test.sh           everything
#   scripts/test.sh --quick   steps 1 (g++ only) and 5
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

step "C++ suite, g++"
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev -j2

step "Python suite"
python3 -m pytest -q tests/python

if [ "$quick" = 1 ]; then
  exit 0
fi

step "C++ suite, clang"
cmake --preset clang >/dev/null
cmake --build --preset clang
ctest --preset clang -j2

step "C++ suite, AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j2

step "C++ suite, ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" ctest --preset tsan -j2

step "fuzz targets, ${fuzz_seconds} s each"
bash scripts/fuzz.sh "$fuzz_seconds"

step "Python suite against sanitized extensions"
bash scripts/sanitize_python.sh

step "Python API fuzzer, ${fuzz_seconds} s"
python3 -m pip install -q atheris
bash scripts/fuzz_python.sh "$fuzz_seconds"

step "done"
