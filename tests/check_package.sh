#!/usr/bin/env bash
# The packaged program loads libhalden from lib/ beside itself, and the library brings no OpenCV or
# libyuv of its own: the program provides them.
set -euo pipefail
package=$1
fail() { echo "$1"; exit 1; }
program_dyn=$(readelf -d "$package/velmor_kinetra")
grep -q 'NEEDED.*\[libhalden\.so\]' <<<"$program_dyn" || fail "libhalden.so is not needed by the program"
grep -q 'RUNPATH.*\[\$ORIGIN/lib\]' <<<"$program_dyn" || fail "the program's run path is not \$ORIGIN/lib"
lib_dyn=$(readelf -d "$package/lib/libhalden.so")
grep -q 'RUNPATH.*\[\$ORIGIN\]' <<<"$lib_dyn" || fail "the library's run path is not \$ORIGIN"
if grep -E 'NEEDED.*(opencv|yuv)' <<<"$lib_dyn"; then fail "libhalden lists OpenCV or libyuv as needed"; fi
resolved=$(env -u LD_LIBRARY_PATH ldd "$package/velmor_kinetra" | awk '$1 == "libhalden.so" {print $3}')
[ "$(realpath "$resolved")" = "$(realpath "$package/lib/libhalden.so")" ] || fail "ldd resolves libhalden.so to '$resolved'"
echo "package folder is laid out and linked as on the camera"
