#!/bin/sh
# Installs the build into a temporary prefix and builds and runs a small C
# program against it, finding the header and libraries through pkg-config
# alone. Arguments: the build directory, the C compiler, extra compiler flags.
set -eu
build=$1
cc=$2
extra=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name zadadezad.pc)
test -n "$pc"
for f in include/va_api.h; do test -f "$work/prefix/$f"; done
ls "$work"/prefix/lib*/libzadadezad.so.1 "$work"/prefix/lib*/libzad_host.a >/dev/null
ls "$work"/prefix/lib*/cmake/zadadezad/zadadezadConfig.cmake >/dev/null
cat > "$work/prog.c" <<'PROG'
#include <stdio.h>
#include <string.h>
#include <va_api.h>
int main(void) {
  char buf[16];
  VA_HANDLE h = VA_TxtPrep("t.txt", 5, VA_EOR_LF | VA_OPEN_EXCL, 0);
  if (h <= 0) return 1;
  if (VA_TxtWrite(h, "hello", 5, VA_POS_NEXT) != 5 || VA_TxtClose(h) != 1) return 2;
  h = VA_TxtOpen("t.txt", 5, VA_OPEN_READ, 0);
  if (h <= 0 || VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT) != 6) return 3;
  VA_TxtClose(h);
  if (strcmp(buf, "hello") != 0) return 4;
  if (VA_Config(VA_CFG_COPYSIZE, 0, NULL, 0) < 1024) return 5;
  puts("ok");
  return 0;
}
PROG
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir zadadezad)
# shellcheck disable=SC2046,SC2086
"$cc" $extra -o "$work/prog" "$work/prog.c" $(pkg-config --cflags --libs zadadezad) \
  -Wl,-rpath,"$libdir"
cd "$work"
test "$(ASAN_OPTIONS=detect_odr_violation=0 ./prog)" = ok
test -f t.txt
