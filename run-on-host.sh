#!/usr/bin/env bash
# Installs what is missing, builds, and runs velmor_kinetra from its package folder on the host
# platform layer, playing the sample scene. Stops it with SIGTERM after RUN_SECONDS (default 30).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)"
cd build/package
export HOST_PLATFORM_DIR="$PWD/hostplatform"
mkdir -p "$HOST_PLATFORM_DIR/out"
echo "Running velmor_kinetra in $PWD for ${RUN_SECONDS:-30} s"
./velmor_kinetra &
pid=$!
sleep "${RUN_SECONDS:-30}"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "velmor_kinetra exited with status $status"
echo "Log file:     $PWD/localdata/KinetraLog.txt"
echo "Host output:  $HOST_PLATFORM_DIR/out: $(ls "$HOST_PLATFORM_DIR/out" | tr "\n" " ")"
tail -n 20 localdata/KinetraLog.txt
exit "$status"
