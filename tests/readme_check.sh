#!/bin/sh
# The README a new user reads first: short enough, and its first screen gives
# the two commands, true to the scripts they name.
#   readme_check.sh SOURCE_DIR
source=$1
readme=$source/README.md
failures=0
check() {  # check WHAT COMMAND...
  what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
lines=$(wc -l <"$readme")
check "at most 170 lines (has $lines)" [ "$lines" -le 170 ]
head -n 24 "$readme" >"${TMPDIR:-/tmp}/readme-first-screen.$$"
first=${TMPDIR:-/tmp}/readme-first-screen.$$
check "the first screen runs the demo on the sample page" grep -q '^scripts/demo .*samples/page.tif' "$first"
check "... and the tests" grep -q '^scripts/test ' "$first"
rm -f "$first"
demo_folder=$(sed -n 's/^out=\(.*\)$/\1/p' "$source/scripts/demo")
check "the demo's folder is the one scripts/demo writes ($demo_folder)" \
  grep -q "^scripts/demo .*into $demo_folder/" "$readme"
check "both scripts exist" [ -x "$source/scripts/demo" ] && [ -x "$source/scripts/test" ]
[ "$failures" -eq 0 ]
