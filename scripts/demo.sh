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

# The shell programs of the utilities, when this build has them.
work=$(mktemp -d)
printf 'C003 Carol\nA001 Alice\nB002 Brian\n' >"$work/people.txt"
for prog in vorindex voraamdx; do
  if [ ! -x "$build/$prog" ]; then
    echo "== $prog: not built here, skipped"
    continue
  fi
  ext=isi
  [ "$prog" = voraamdx ] && ext=aam
  echo "== $prog people.txt,people.$ext -1-4"
  (cd "$work" && "$build/$prog" "people.txt,people.$ext" -1-4) || echo "$prog failed"
  [ -f "$work/people.$ext" ] && echo "-- people.$ext ($(stat -c %s "$work/people.$ext") bytes)"
done
rm -rf "$work"
