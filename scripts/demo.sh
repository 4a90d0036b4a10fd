#!/usr/bin/env bash
# Builds the library and runs the example end to end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build="$top/build"
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
for ex in "$build"/example_*; do
  [ -x "$ex" ] || continue
  echo "== $(basename "$ex")"
  (cd "$(mktemp -d)" && "$ex")
done
