#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer) and runs
# each over its seed corpus in fuzz/corpus/<target>.
#   fuzz/run.sh                      every target for 5 seconds (what CI runs)
#   fuzz/run.sh -t 60 [target...]    60 seconds per target
#   fuzz/run.sh -r 10000000 [target...]   10 million executions per target
# New inputs go to <build>/fuzz-corpus/<target>, crashes to <build>/fuzz-artifacts/; the seed corpora in
# the repo are only read. The fuzz_app_* targets link the program's code: they call its request handlers
# in-process, never open the program's socket path, and keep its log and configuration file in a scratch
# folder under /dev/shm. Their web server still refuses to start while another server answers on that path,
# so they run where none can (tests/support/isolated-run.sh; as root only).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/${FUZZ_BUILD_DIR:-build-fuzz}
limit=(-max_total_time=5)
while getopts "t:r:" option; do
  case $option in
    t) limit=(-max_total_time="$OPTARG") ;;
    r) limit=(-runs="$OPTARG") ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DFUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
# The programs' globals write their log file into the working folder.
cd "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
mkdir -p "$build/fuzz-artifacts"
for target in "${targets[@]}"; do
  mkdir -p "$build/fuzz-corpus/$target"
  echo "== $target =="
  log="$build/fuzz-artifacts/$target.log"
  status=0
  launcher=()
  if [[ "$target" == fuzz_app_* ]]; then launcher=("$root/tests/support/isolated-run.sh" --syslog-sink "$build/fuzz/syslog_sink"); fi
  "${launcher[@]}" "$build/fuzz/$target" "${limit[@]}" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$target-" \
    "$build/fuzz-corpus/$target" "$root/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done)" "$log" || true
  if [ $status -ne 0 ]; then
    tail -n 40 "$log"
    echo "$target failed (exit $status), log in $log"
    exit 1
  fi
done
