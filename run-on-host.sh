#!/usr/bin/env bash
# Installs what is missing, builds, and runs velmor_kinetra from its package folder on the host
# platform layer, playing the sample scene. Stops it with SIGTERM after RUN_SECONDS (default 30), then
# lists the events it sent, at their scene seconds, and the newest overlay picture.
#   ./run-on-host.sh              with the package's configuration (the build puts the sample's there
#                                 when there is none)
#   ./run-on-host.sh --defaults   with the program's defaults: the configuration is removed, the program
#                                 writes its defaults, and later runs keep them
set -euo pipefail
cd "$(dirname "$0")"
defaults=0
case "${1:-}" in
  "") ;;
  --defaults) defaults=1 ;;
  *) echo "usage: $0 [--defaults]" >&2; exit 2 ;;
esac
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)"
cd build/package
if [ "$defaults" = 1 ]; then rm -f localdata/Kinetra.conf; fi
export HOST_PLATFORM_DIR="$PWD/hostplatform"
out="$HOST_PLATFORM_DIR/out"
mkdir -p "$out"
rm -f "$out/scene.log"  # every run appends its scene's start; only this run's counts
echo "Running velmor_kinetra in $PWD for ${RUN_SECONDS:-30} s"
./velmor_kinetra &
pid=$!
sleep "${RUN_SECONDS:-30}"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "velmor_kinetra exited with status $status"
echo "Log file:     $PWD/localdata/KinetraLog.txt"
echo "Host output:  $out: $(ls "$out" | tr "\n" " ")"
tail -n 20 localdata/KinetraLog.txt

# The event log stamps each send with the wall clock; the scene's clock starts at its first frame.
echo
start_ms=$(awk '$1 == "start" { ms = $2 } END { print ms }' "$out/scene.log" 2>/dev/null || true)
declare -A titles
sent=0
echo "Events sent (scene seconds):"
while read -r kind id rest; do
  case "$kind" in
    DECLARE)  # ...(nice "VELMOR Kinetra" "<title>") active=false(data)
      title=${rest%\")*}
      titles[$id]=${title##*\"} ;;
    SEND)
      state=stopped
      [[ "$rest" == *"active=true"* ]] && state=started
      ms=$(date -d "${rest##*time=}" +%s%3N)
      awk -v ms="$ms" -v start="${start_ms:-$ms}" -v state="$state" -v title="${titles[$id]:-event $id}" \
        'BEGIN { printf "  %6.1f  %-7s  %s\n", (ms - start) / 1000, state, title }'
      sent=$((sent + 1)) ;;
  esac
done < <(cat "$out/events.log" 2>/dev/null)
if [ "$sent" = 0 ]; then echo "  none (localdata/Kinetra.conf switches no rule on?)"; fi
# Stream 0 is the analysis stream, which shows the overlay whatever the configuration's overlay item says.
newest=$(ls -t "$out"/overlays/overlay_0_*.png 2>/dev/null | head -n 1 || true)
echo "Newest overlay picture: ${newest:-none}"
exit "$status"
