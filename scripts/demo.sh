#!/usr/bin/env bash
# Builds the library and runs each example end to end in an empty directory,
# then shows the files it left there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build="$top/build"
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
for ex in "$build"/example_*; do
  [ -x "$ex" ] || continue
  echo "== $(basename "$ex")"
  work=$(mktemp -d)
  (cd "$work" && "$ex")
  for f in "$work"/*; do
    [ -f "$f" ] || continue
    echo "-- $(basename "$f") ($(stat -c %s "$f") bytes):"
    od -A d -c "$f" | head -20
  done
  rm -rf "$work"
done
