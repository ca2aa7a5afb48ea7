#!/usr/bin/env bash
# Fails when the program defines a data object that libhalden also defines: the dynamic linker would
# then bind the library's own references to the program's object. Objects the program only copies from
# the library (copy relocations) are the same object and do not count, nor do the weak objects that
# templates and inline variables leave in every binary (vtables, typeinfo, static members).
set -euo pipefail
lib=$1
program=$2
data_symbols() { nm -D --defined-only "$1" | awk '$2 ~ /^[BDGRS]$/ {print $3}' | sort -u; }
copied=$(readelf -rW "$program" | awk '/R_[A-Z0-9_]*_COPY/ {print $5}' | sed 's/@.*//' | sort -u)
both=$(comm -12 <(data_symbols "$lib") <(data_symbols "$program"))
clash=$(comm -23 <(printf '%s\n' "$both" | sed '/^$/d') <(printf '%s\n' "$copied" | sed '/^$/d'))
if [ -n "$clash" ]; then
  echo "Data objects defined by both the program and libhalden:"
  printf '%s\n' "$clash" | c++filt
  exit 1
fi
echo "no data object of libhalden is redefined by the program"
