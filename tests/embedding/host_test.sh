#!/bin/sh
# examples/host.c: loads the library by path, splits the sample page into the
# same bytes as the program, and tells each outcome from the files alone.
#   host_test.sh HOST LIBRARY SPLITLAYERS SAMPLE
set -u
host=$1 library=$2 program=$3 sample=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
check() {  # check WHAT EXPECTED_STATUS ACTUAL_STATUS
  if [ "$2" -ne "$3" ]; then echo "FAIL $1: status $3, expected $2"; failures=$((failures + 1))
  else echo "ok   $1"; fi
}

cp "$sample" page.tif
mkdir by-program && cp "$sample" by-program/page.tif
(cd by-program && "$program" page.tif) || { echo "the program failed on the sample"; exit 1; }

"$host" page.tif text.tif picture.tif "$library" >out; check "sample page" 0 $?
cmp -s text.tif by-program/txt_page.tif; check "text layer equals the program's" 0 $?
cmp -s picture.tif by-program/pic_page.tif; check "picture layer equals the program's" 0 $?
grep -q "split into text.tif and picture.tif" out; check "says it split" 0 $?

# A stale target from an earlier run must not pass for this call's output.
echo stale >old-text.tif; echo stale >old-picture.tif
"$host" missing.tif old-text.tif old-picture.tif "$library" >out; check "missing page" 1 $?
[ ! -e old-text.tif ] && [ ! -e old-picture.tif ]; check "stale targets gone" 0 $?

head -c 3000 "$sample" >cut.tif
"$host" cut.tif t.tif p.tif "$library" >out; check "damaged page" 1 $?

"$host" page.tif no-such-folder/t.tif p.tif "$library" >out; check "text target unwritable" 3 $?
grep -q "only p.tif written" out; check "names the one layer written" 0 $?
cmp -s p.tif by-program/pic_page.tif; check "that layer is whole" 0 $?

"$host" page.tif t.tif p.tif "$work/no-such-library.so" 2>err >out; check "library missing" 2 $?
grep -q "no-such-library.so" err; check "dlopen's reason shown" 0 $?
"$host" page.tif 2>/dev/null; check "usage" 2 $?

[ "$failures" -eq 0 ]
