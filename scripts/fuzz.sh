#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds on
# its corpus. Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-20}
"$top/scripts/setup.sh"
ls "$top"/tests/fuzz/*_fuzz.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
build="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DZAD_FUZZ=ON -DZAD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
for src in "$top"/tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$top/tests/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzzing $name for ${secs}s"
  "$build/$name" -max_total_time="$secs" -print_final_stats=0 "$work" >/dev/null 2>"$work.log" \
    || { tail -50 "$work.log"; exit 1; }
  rm -rf "$work" "$work.log"
done
