#!/usr/bin/env bash
# The Python suite against sanitized builds of the extension:
#   - every Python test against an extension built with AddressSanitizer + UBSan;
#   - the threaded tests (kernel threads, concurrent evaluations on one Market from many
#     Python threads, sweeps) against one built with ThreadSanitizer.
# The interpreter itself is not instrumented, so the sanitizer's runtime is preloaded, with
# libstdc++ right after it (the runtime's interception of C++ throws, met in other
# extensions such as matplotlib's, needs the library loaded before it resolves), and a few
# of its options are set:
#   ASan: detect_leaks=0     the interpreter keeps objects alive until exit on purpose;
#                            korva's own leaks are checked by the C++ suite and the fuzzers.
#         quarantine_size_mb=0  freed blocks are reused at once, as without ASan, so that
#                            the memory-growth tests measure korva and not the quarantine.
#         (use-after-free is still caught in the C++ suite and the fuzzers, which keep it)
#   UBSan: halt_on_error=1   any undefined behaviour fails the run.
#   TSan: halt_on_error=1    any data race fails the run, with no suppressions. pyarrow is
#                            kept out of this run (its bundled allocators lock and unlock
#                            out of the runtime's sight); none of these tests needs it.
# Reports go to build/python-<sanitizer>-reports/ as well (pytest captures stderr, and an
# aborted run cannot show what it captured); they are printed when a run fails.
# Each build is installed into its own directory under build/, put first on PYTHONPATH.
#   scripts/sanitize_python.sh [asan|tsan]   both by default
set -euo pipefail
cd "$(dirname "$0")/.."

which="${1:-both}"

install_sanitized() {  # name, cmake option, compiler; installs into build/python-<name>
  rm -rf "build/python-$1"
  python3 -m pip install -q --no-build-isolation --no-deps --target "build/python-$1" \
    -C build-dir="build/python-$1-build" -C cmake.build-type=RelWithDebInfo \
    -C cmake.define."$2"=ON -C cmake.define.CMAKE_CXX_COMPILER="$3" .
}

reports_of() {  # sanitizer; prints the reports of a failed run and fails
  cat "build/python-$1-reports/"* 2>/dev/null || true
  echo "the Python suite failed against the $1 build" >&2
  exit 1
}

preload() {  # runtime library path
  echo "$1 $(g++ -print-file-name=libstdc++.so)"
}

if [ "$which" = both ] || [ "$which" = asan ]; then
  install_sanitized asan KORVA_SANITIZE g++
  rm -rf build/python-asan-reports && mkdir -p build/python-asan-reports
  # The browser checks start Chromium, which must not inherit the preloaded runtime.
  PYTHONPATH="$PWD/build/python-asan" LD_PRELOAD="$(preload "$(g++ -print-file-name=libasan.so)")" \
    ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=0:abort_on_error=1:log_path=$PWD/build/python-asan-reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$PWD/build/python-asan-reports/ubsan" \
    KORVA_SANITIZED=address \
    python3 -m pytest -q -p no:cacheprovider tests/python \
    --ignore tests/python/test_tearsheet_browser.py || reports_of asan
fi

if [ "$which" = both ] || [ "$which" = tsan ]; then
  # clang's ThreadSanitizer runtime: g++ 12's misreads glibc 2.36's own locking (fork,
  # thread-local storage, exit) and reports races inside the C library.
  install_sanitized tsan KORVA_SANITIZE_THREADS clang++-19
  rm -rf build/python-tsan-reports && mkdir -p build/python-tsan-reports
  mkdir -p build/python-tsan-shadow
  echo 'raise ImportError("pyarrow is kept out of the ThreadSanitizer run")' \
    >build/python-tsan-shadow/pyarrow.py
  PYTHONPATH="$PWD/build/python-tsan:$PWD/build/python-tsan-shadow" \
    LD_PRELOAD="$(preload "$(clang++-19 -print-file-name=libclang_rt.tsan-x86_64.so)")" \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$PWD/build/python-tsan-reports/tsan" \
    KORVA_SANITIZED=thread \
    python3 -m pytest -q -p no:cacheprovider tests/python/test_threads.py \
    tests/python/test_concurrency.py tests/python/test_sweep.py tests/python/test_interrupt.py \
    tests/python/test_market.py -k "thread or concurren or sweep or interrupt or ctrl" || reports_of tsan
fi
