#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: once plainly, once under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the multi-threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DWERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$jobs")
}

echo "== plain build =="
run_suite build -DBUILD_BENCHMARKS=ON
echo "== ThreadSanitizer (multi-threaded tests) =="
TSAN_OPTIONS=halt_on_error=1 run_suite build-tsan -DTSAN=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS=print_stacktrace=1 run_suite build-asan -DSANITIZE=ON
echo "== fuzz targets, a few seconds each =="
fuzz/run.sh -t 5
