#!/bin/sh
# scripts/demo, run in a copy of the source tree: it says what it does,
# builds in a folder of its own (not scripts/test's build/), and ends with
# what it made and how to look at it.
#   demo_check.sh SOURCE_DIR
source=$1
if ! command -v tiffinfo >/dev/null || ! command -v cmake >/dev/null; then
  echo "skipped: the demo needs tiffinfo (libtiff-tools) and cmake, which are not installed"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT COMMAND...
  what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
(cd "$source" && tar --exclude='./build*' --exclude=./.git --exclude='./obj-*' -cf - .) |
  tar -xf - -C "$work"
"$work/scripts/demo" >"$work/said" 2>&1
status=$?
check "the demo succeeds" [ "$status" -eq 0 ]
[ "$status" -eq 0 ] || cat "$work/said"
check "it says what it is doing before it builds" grep -q '^demo: building splitlayers' "$work/said"
check "it builds the PDF writer too" [ -x "$work/build-demo/cli/splitlayers-pdf" ]
check "it builds in build-demo/" [ -x "$work/build-demo/cli/splitlayers" ]
check "... and leaves build/ to scripts/test" [ ! -e "$work/build" ]
check "the layers are where it says" [ -f "$work/build-demo/demo/txt_page.tif" ]
check "it tells the text layer's size and depth" grep -Eq \
  '^  build-demo/demo/txt_page.tif +[0-9]+ x [0-9]+ pixels, 1 bit per pixel, CCITT Group 4' "$work/said"
check "... and the picture layer's" grep -Eq \
  '^  build-demo/demo/pic_page.tif +[0-9]+ x [0-9]+ pixels, 24 bits per pixel, LZW' "$work/said"
check "it says how to look at them and where the README's picture is" grep -q 'docs/layers.png' \
  "$work/said"
check "it makes the page a PDF" sh -c "head -c 5 '$work/build-demo/demo/page.pdf' | grep -q '^%PDF-'"
check "... says so" grep -Eq '^  build-demo/demo/page.pdf +a PDF document of 1 page, [0-9]+ bytes' \
  "$work/said"
check "... and how to look at it" grep -q 'xdg-open build-demo/demo/page.pdf' "$work/said"
[ "$failures" -eq 0 ]
