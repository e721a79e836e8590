#!/usr/bin/env bash
# splitlayers-folder on a tree of good, unsupported and broken pages, run
# again over the same tree, and with --force.
#   splitlayers_folder_test.sh SPLITLAYERS_FOLDER SPLITLAYERS SAMPLE [SPLITLAYERS_PDF]
set -u
script=$1 program=$2 sample=$3 pdf_program=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

pages=$work/pages
mkdir -p "$pages/a/b" "$pages/c"
cp "$sample" "$pages/a/page.tif"
cp "$sample" "$pages/a/b/my page.TIFF"
cp "$sample" "$pages/c/third.tif"
/usr/bin/python3 - "$sample" "$pages" <<'PY' || exit 1
import sys
from PIL import Image
page = Image.open(sys.argv[1])
page.convert("1").save(sys.argv[2] + "/a/bilevel.tif")
page.convert("L").convert("I;16").save(sys.argv[2] + "/c/sixteen.tif")
page.convert("L").convert("F").save(sys.argv[2] + "/../float.tif")  # no document takes it
PY
head -c 3000 "$sample" >"$pages/c/cut.tif"
echo "not a page" >"$pages/a/b/text.tif"
cp "$sample" "$pages/c/txt_earlier.tif"  # an earlier layer file, never split again
cp "$sample" "$pages/c/pic_earlier.tif"
echo "not a TIFF name" >"$pages/c/notes.txt"
# Pages older than anything written now, so that a layer is newer on any clock.
find "$pages" -type f -exec touch -d '2021-01-01 12:00' {} +

mkdir "$work/ref" && cp "$sample" "$work/ref/page.tif"
(cd "$work/ref" && "$program" page.tif) || exit 1

# The program beside the tool is the one it runs, as once installed.
env -u SPLITLAYERS PATH=/usr/bin:/bin "$script" "$pages" 2 >"$work/out" 2>"$work/err"
status=$?
check "exits 1 when a page failed" [ "$status" -eq 1 ]
check "counts split, up to date, left alone, failed and layer names" \
  grep -qxF "7 pages: 3 split, 0 up to date, 2 left alone, 2 failed, 2 layer files (txt_*, pic_*) ignored" \
  "$work/out"
check "nothing but the counts on standard output" [ "$(wc -l <"$work/out")" -eq 1 ]
for page in a/page.tif "a/b/my page.TIFF" c/third.tif; do
  dir=$(dirname "$page") name=$(basename "$page")
  check "text layer beside $page" cmp -s "$pages/$dir/txt_$name" "$work/ref/txt_page.tif"
  check "picture layer beside $page" cmp -s "$pages/$dir/pic_$name" "$work/ref/pic_page.tif"
done
for name in a/txt_bilevel.tif c/pic_sixteen.tif a/b/txt_text.tif c/txt_cut.tif \
  c/txt_txt_earlier.tif c/txt_pic_earlier.tif; do
  check "no $name" [ ! -e "$pages/$name" ]
done
check "no progress when standard error is no terminal" bash -c "! grep -q pages/s '$work/err'"
check "names the broken page with its folder" grep -q "c/cut.tif: cannot read" "$work/err"
check "names the unsupported page" grep -q "a/bilevel.tif: left alone: 1 bit" "$work/err"
check "says what a file that is no TIFF is, naming it once" \
  grep -qx "splitlayers: $pages/a/b/text.tif: cannot read: not a TIFF file" "$work/err"

# Again: the pages split before are up to date and their layers untouched
# (a written layer is always a new file).
identity() { stat -c '%i %Y' "$pages/$1"; }
before=$(identity a/txt_page.tif; identity "a/b/pic_my page.TIFF")
SPLITLAYERS=$program "$script" "$pages" 2 >"$work/out" 2>"$work/err"
check "a second run splits nothing that is up to date" \
  grep -qxF "7 pages: 0 split, 3 up to date, 2 left alone, 2 failed, 8 layer files (txt_*, pic_*) ignored" \
  "$work/out"
check "... and leaves those layers as they were" \
  [ "$before" = "$(identity a/txt_page.tif; identity "a/b/pic_my page.TIFF")" ]
check "... still telling the pages that failed" grep -q "c/cut.tif: cannot read" "$work/err"

# A page newer than one of its layers, or with one layer missing, is split again.
touch -d '2020-01-01 12:00' "$pages/c/txt_third.tif"
rm "$pages/a/b/pic_my page.TIFF"
SPLITLAYERS=$program "$script" "$pages" 1 >"$work/out" 2>/dev/null
check "a stale or missing layer makes the page split again" \
  grep -qxF "7 pages: 2 split, 1 up to date, 2 left alone, 2 failed, 7 layer files (txt_*, pic_*) ignored" \
  "$work/out"
check "... with the layer rewritten" cmp -s "$pages/c/txt_third.tif" "$work/ref/txt_page.tif"
check "... and the missing one written" \
  cmp -s "$pages/a/b/pic_my page.TIFF" "$work/ref/pic_page.tif"

SPLITLAYERS=$program "$script" --force "$pages" 2 >"$work/out" 2>/dev/null
check "--force splits every page again" \
  grep -qxF "7 pages: 3 split, 0 up to date, 2 left alone, 2 failed, 8 layer files (txt_*, pic_*) ignored" \
  "$work/out"
check "... writing new layers" [ "$before" != "$(identity a/txt_page.tif; identity "a/b/pic_my page.TIFF")" ]

# On a terminal: pages done of total and pages per second, then the counts.
good=$work/good
mkdir -p "$good/x" && cp "$sample" "$good/x/one.tif" && cp "$sample" "$good/two.tif"
SPLITLAYERS=$program script -qec "'$script' '$good' 1" /dev/null >"$work/tty" </dev/null
status=$?
check "exits 0 when no page failed" [ "$status" -eq 0 ]
check "shows progress on a terminal" grep -q "2/2 pages, [0-9.]* pages/s" "$work/tty"
check "counts on a terminal" grep -q "2 pages: 2 split, 0 up to date, 0 left alone, 0 failed" "$work/tty"

# Usage errors say what was wrong, then the usage; exit 2, nothing split.
# ENV|ARGUMENTS (| separated)|the first line on standard error
touch "$work/plain-file"
while IFS='|' read -r environment arguments said; do
  IFS=' ' read -r -a words <<<"${arguments//GOOD/$good}"
  words=("${words[@]//FILE/$work/plain-file}")
  words=("${words[@]//NONE/$work/none}")
  said=${said//NONE/$work/none} said=${said//FILE/$work/plain-file}
  env -u JOBS ${environment:+"$environment"} SPLITLAYERS="$program" "$script" "${words[@]}" \
    >"$work/out" 2>"$work/err"
  status=$?
  check "usage error ($arguments${environment:+, $environment}): status 2" [ "$status" -eq 2 ]
  check "... says: $said" [ "$(head -n 1 "$work/err")" = "splitlayers-folder: $said" ]
  check "... then the usage" grep -q '^usage: splitlayers-folder \[--force\] \[--jobs N\] .*DIR \[JOBS\]$' "$work/err"
  check "... and nothing on standard output" [ ! -s "$work/out" ]
done <<'TABLE'
|GOOD 0|JOBS must be a whole number from 1 up, not '0'
|GOOD abc|JOBS must be a whole number from 1 up, not 'abc'
|--jobs -3 GOOD|--jobs must be a whole number from 1 up, not '-3'
|GOOD --jobs|--jobs needs a number
|--jobs 2 GOOD 3|the number of runs at a time is given twice (--jobs and JOBS)
JOBS=abc|GOOD|the environment variable JOBS must be a whole number from 1 up, not 'abc'
|--forse GOOD|unknown option '--forse'
|GOOD --into|--into needs a folder
|--into= GOOD|--into needs a folder
|--into FILE GOOD|--into FILE: not a folder
|GOOD 2 extra|one folder at a time: 'extra' is one argument too many
||no folder given
|NONE|NONE: no such folder
|FILE|FILE: not a folder
TABLE

# --version: the tool's name and the version of the program it runs.
said=$(env -u SPLITLAYERS PATH=/usr/bin:/bin "$script" --version 2>&1)
check "--version: $said" [ "$said" = "splitlayers-folder $("$program" --version | sed 's/^splitlayers //')" ]
check "... and a version at that" bash -c "[[ '$said' =~ ^splitlayers-folder\ [0-9]+\.[0-9]+\.[0-9]+$ ]]"

# How many runs at a time: --jobs N, JOBS, or the environment variable JOBS.
many=$work/many
mkdir -p "$many" "$work/running"
for i in 1 2 3 4 5 6 7 8; do cp "$sample" "$many/p$i.tif"; done
cat >"$work/counting" <<EOF
#!/bin/sh
mkdir "$work/running/\$\$"
ls "$work/running" | wc -l >>"$work/at-once"
sleep 0.3
rmdir "$work/running/\$\$"
exec "$program" "\$1"
EOF
chmod +x "$work/counting"
while IFS='|' read -r environment arguments most; do
  rm -f "$work/at-once"
  IFS=' ' read -r -a words <<<"$arguments"
  env -u JOBS ${environment:+"$environment"} SPLITLAYERS="$work/counting" \
    "$script" --force "${words[@]/MANY/$many}" >"$work/out" 2>/dev/null
  check "${arguments/MANY/DIR}${environment:+ with $environment}: the pages split" \
    grep -q '^8 pages: 8 split' "$work/out"
  check "... at most $most at a time" [ "$(sort -n "$work/at-once" | tail -n 1)" -eq "$most" ]
done <<'TABLE'
|--jobs 1 MANY|1
|--jobs=1 MANY|1
|MANY 1|1
JOBS=1|MANY|1
JOBS=1|--jobs 2 MANY|2
TABLE

# A killed run leaves its temporary file beside the layer it was writing.
# Removed: those no process holds that have not changed for a minute. Kept:
# one a process holds, one just written (a run renames its file right after
# closing it), and hidden files of other names.
left=$work/leftovers
mkdir -p "$left/a"
cp "$sample" "$left/a/page.tif"
removed=(.txt_page.tif.Ab3dE6gH a/.pic_page.tif.Zx81Qw0p a/.txt_other.TIFF.a1b2c3)
kept=(a/.txt_held.tif.HeLd1234 a/.pic_page.tif.FrEsH123 a/.notes.tif.Ab3dE6gH
  a/.txt_page.tif.far-too-long-a-suffix a/.txt_page.tif.12345)
for name in "${removed[@]}" "${kept[@]}"; do
  printf 'half a layer' >"$left/$name"
  touch -d '2021-01-01 12:00' "$left/$name"
done
touch "$left/a/.pic_page.tif.FrEsH123"
sleep 300 9<"$left/a/.txt_held.tif.HeLd1234" &
holder=$!
SPLITLAYERS=$program "$script" "$left" 1 >"$work/out" 2>"$work/err"
status=$?
kill "$holder"
check "leftovers: the run succeeds" [ "$status" -eq 0 ]
check "... and counts the leftovers it removed" grep -qx \
  "1 page: 1 split, 0 up to date, 0 left alone, 0 failed, 3 leftover temporary files removed" "$work/out"
for name in "${removed[@]}"; do check "... $name removed" [ ! -e "$left/$name" ]; done
for name in "${kept[@]}"; do check "... $name kept" [ -e "$left/$name" ]; done
SPLITLAYERS=$program "$script" "$left" 1 >"$work/out" 2>"$work/err"
check "... and the held one the next time, no process holding it" grep -qxF \
  "1 page: 0 split, 1 up to date, 0 left alone, 0 failed, 2 layer files (txt_*, pic_*) ignored, 1 leftover temporary file removed" \
  "$work/out"
check "... gone" [ ! -e "$left/a/.txt_held.tif.HeLd1234" ]

# Further pages of multi-page files are counted, not hidden behind "split".
books=$work/books
mkdir -p "$books/b"
/usr/bin/python3 - "$sample" "$books" <<'PY' || exit 1
import sys
from PIL import Image
page = Image.open(sys.argv[1]).convert("L")
page.save(sys.argv[2] + "/three.tif", save_all=True, append_images=[page, page])
page.save(sys.argv[2] + "/b/two.tif", save_all=True, append_images=[page])
page.save(sys.argv[2] + "/b/one.tif")
PY
SPLITLAYERS=$program "$script" "$books" 2 >"$work/out" 2>"$work/err"
check "pages left out: counted after the pages" grep -qxF \
  "3 pages: 3 split, 0 up to date, 0 left alone, 0 failed, 3 further pages left out" "$work/out"
check "... and told for each file" \
  grep -qx "splitlayers: $books/three.tif: split the first page only; 2 further pages were left out" \
  "$work/err"
SPLITLAYERS=$program "$script" "$books/b" 2 >"$work/out" 2>/dev/null
check "... and not on a rerun that splits nothing" grep -qxF \
  "2 pages: 0 split, 2 up to date, 0 left alone, 0 failed, 4 layer files (txt_*, pic_*) ignored" \
  "$work/out"
touch "$books/b/two.tif"
SPLITLAYERS=$program "$script" "$books/b" 2 >"$work/out" 2>/dev/null
check "... one of them in the singular" grep -qxF \
  "2 pages: 1 split, 1 up to date, 0 left alone, 0 failed, 1 further page left out, 4 layer files (txt_*, pic_*) ignored" \
  "$work/out"

# --into OUT: a read-only tree split into another, mirrored, resumable.
share=$work/share
mkdir -p "$share/2024/jan" "$share/2024/feb"
cp "$sample" "$share/top.tif"
cp "$sample" "$share/2024/jan/one.tif"
cp "$pages/a/bilevel.tif" "$share/2024/feb/"
cp "$pages/c/cut.tif" "$share/2024/feb/"
find "$share" -type f -exec touch -d '2021-01-01 12:00' {} +
printf 'half a layer' >"$share/2024/.txt_one.tif.Ab3dE6gH"  # another's, in the share: kept
touch -d '2021-01-01 12:00' "$share/2024/.txt_one.tif.Ab3dE6gH"
chmod -R a-w "$share"
shared_before=$(find "$share" -printf '%p %s %T@\n' | sort)
for form in "--into $work/mirror" "--into=$work/mirror"; do
  rm -rf "$work/mirror"
  # shellcheck disable=SC2086
  SPLITLAYERS=$program "$script" $form "$share" 2 >"$work/out" 2>"$work/err"
  check "$form: the counts" grep -qxF \
    "4 pages: 2 split, 0 up to date, 1 left alone, 1 failed" "$work/out"
  check "... the layers mirror the tree" cmp -s "$work/mirror/2024/jan/txt_one.tif" "$work/ref/txt_page.tif"
  check "... at its top too" cmp -s "$work/mirror/pic_top.tif" "$work/ref/pic_page.tif"
  check "... nothing for the pages that were not split" \
    [ "$(find "$work/mirror" -type f | wc -l)" -eq 4 ]
  check "... the messages name the pages" grep -q "^splitlayers: $share/2024/feb/cut.tif: cannot read" "$work/err"
done
check "... the tree as it was" [ "$shared_before" = "$(find "$share" -printf '%p %s %T@\n' | sort)" ]
identity=$(stat -c '%i %Y' "$work/mirror/2024/jan/txt_one.tif")
SPLITLAYERS=$program "$script" --into "$work/mirror" "$share" 2 >"$work/out" 2>/dev/null
check "--into: a rerun finds the layers up to date" grep -qxF \
  "4 pages: 0 split, 2 up to date, 1 left alone, 1 failed" "$work/out"
check "... and leaves them" [ "$identity" = "$(stat -c '%i %Y' "$work/mirror/2024/jan/txt_one.tif")" ]
if [ -n "$pdf_program" ]; then
  SPLITLAYERS_PDF=$pdf_program "$script" --into "$work/docs-out" --pdf "$share" 2 >"$work/out" 2>/dev/null
  check "--into --pdf: the documents mirror the tree" \
    bash -c "pdfinfo '$work/docs-out/2024/jan/one.pdf' | grep -qE '^Pages: +1\$' && [ -f '$work/docs-out/top.pdf' ]"
  check "--into --pdf: a bitonal page makes its document" \
    bash -c "pdfinfo '$work/docs-out/2024/feb/bilevel.pdf' | grep -qE '^Pages: +1\$'"
  SPLITLAYERS_PDF=$pdf_program "$script" --into "$work/docs-out" --pdf "$share" 2 >"$work/out" 2>/dev/null
  check "--into --pdf: and are up to date the next time" grep -qxF \
    "4 pages: 0 split, 3 up to date, 0 left alone, 1 failed" "$work/out"
fi
# Where OUT cannot be made, the run says so and splits nothing (root may
# write anywhere).
if [ "$EUID" -ne 0 ]; then
  SPLITLAYERS=$program "$script" --into "$share/out" "$share" 2 >"$work/out" 2>"$work/err"
  check "--into a folder that cannot be made: status 1" [ $? -eq 1 ]
  check "... told" grep -q "^splitlayers-folder: cannot create directory" "$work/err"
fi
chmod -R u+w "$share"

# A run that crashes counts as failed, with a line of its own.
printf '#!/bin/sh\n[ "$1" = one.tif ] && kill -SEGV $$\nexec "%s" "$1"\n' "$program" >"$work/crashing"
chmod +x "$work/crashing"
SPLITLAYERS=$work/crashing "$script" --force "$good" 2 >"$work/out" 2>"$work/err"
check "a crash makes the exit status 1" [ $? -eq 1 ]
check "a crash counts as failed" \
  grep -qxF "2 pages: 1 split, 0 up to date, 0 left alone, 1 failed, 4 layer files (txt_*, pic_*) ignored" "$work/out"
check "a crash is told" grep -q "x/one.tif: the program ended abnormally (status 139)" "$work/err"

# --pdf: a document beside each page file instead of its layers, resumable.
if [ -n "$pdf_program" ]; then
  docs=$work/docs
  mkdir -p "$docs/a" "$docs/b"
  cp "$sample" "$docs/a/page.tif"
  cp "$sample" "$docs/b/second.tiff"
  cp "$work/float.tif" "$pages/c/cut.tif" "$docs/b/"
  find "$docs" -type f -exec touch -d '2021-01-01 12:00' {} +
  SPLITLAYERS_PDF=$pdf_program SPLITLAYERS=$program "$script" --pdf --quality 90 "$docs" 2 \
    >"$work/out" 2>"$work/err"
  check "--pdf: exits 1 for the broken page" [ $? -eq 1 ]
  check "--pdf: counts documents as the layers are counted" \
    grep -qx "4 pages: 2 split, 0 up to date, 1 left alone, 1 failed" "$work/out"
  for document in a/page.pdf b/second.pdf; do
    check "--pdf: $document has its page" \
      bash -c "pdfinfo '$docs/$document' | grep -qE '^Pages: +1\$'"
  done
  for document in b/float.pdf b/cut.pdf; do
    check "--pdf: no $document, whose page could not be made" [ ! -e "$docs/$document" ]
  done
  check "--pdf: no layers" [ -z "$(find "$docs" -name 'txt_*' -o -name 'pic_*')" ]
  check "--pdf: names the broken page with its folder" \
    grep -q "^splitlayers-pdf: $docs/b/cut.tif: page 1: cannot read" "$work/err"
  sharp=$(stat -c %s "$docs/a/page.pdf")
  before=$(stat -c '%i %Y' "$docs/a/page.pdf" "$docs/b/second.pdf")
  SPLITLAYERS_PDF=$pdf_program "$script" --pdf --quality 90 "$docs" 2 >"$work/out" 2>/dev/null
  check "--pdf: again, the documents are up to date" \
    grep -qx "4 pages: 0 split, 2 up to date, 1 left alone, 1 failed" "$work/out"
  check "--pdf: ... and untouched" [ "$before" = "$(stat -c '%i %Y' "$docs/a/page.pdf" "$docs/b/second.pdf")" ]
  check "--pdf: each records the options it was made with" bash -c \
    "pdfinfo -meta '$docs/b/second.pdf' | grep -qx '<brellum:Making>picture-dpi=auto quality=90 text=auto black-below=page black-text=no mask=jbig2 picture=jpx</brellum:Making>'"
  # Other options make every document again, however new: a run with the
  # defaults after one with --quality 90, today's zero-byte text after that, one
  # with --black-below 96 after that.
  for options in "--pdf" "--pdf --text zero" "--pdf --black-below 96"; do
    # shellcheck disable=SC2086
    SPLITLAYERS_PDF=$pdf_program "$script" $options "$docs" 2 >"$work/out" 2>/dev/null
    check "--pdf: after a run with other options, $options makes them again" \
      grep -qx "4 pages: 2 split, 0 up to date, 1 left alone, 1 failed" "$work/out"
  done
  check "--pdf: ... with the new options" bash -c \
    "pdfinfo -meta '$docs/a/page.pdf' | grep -q '>picture-dpi=auto quality=50 text=auto black-below=96 black-text=no mask=jbig2 picture=jpx<'"
  check "--pdf: ... its text a JBIG2 mask" bash -c "pdfimages -list '$docs/a/page.pdf' | grep -q ' stencil .* jbig2 '"
  SPLITLAYERS_PDF=$pdf_program "$script" --pdf --black-below 96 --mask g4 "$docs" 2 >"$work/out" 2>/dev/null
  check "--pdf: --mask g4 makes them again" \
    grep -qx "4 pages: 2 split, 0 up to date, 1 left alone, 1 failed" "$work/out"
  check "--pdf: ... with Group 4 masks, recording no mask" bash -c \
    "pdfimages -list '$docs/a/page.pdf' | grep -q ' stencil .* ccitt ' &&
     pdfinfo -meta '$docs/a/page.pdf' | grep -q '>picture-dpi=auto quality=50 text=auto black-below=96 black-text=no picture=jpx<'"
  SPLITLAYERS_PDF=$pdf_program "$script" --pdf --black-below 96 --mask g4 --picture jpeg "$docs" 2 >"$work/out" 2>/dev/null
  check "--pdf: --picture jpeg makes them again" \
    grep -qx "4 pages: 2 split, 0 up to date, 1 left alone, 1 failed" "$work/out"
  check "--pdf: ... with JPEG pictures, recording no picture coding" bash -c \
    "pdfimages -list '$docs/a/page.pdf' | grep -q ' image .* jpeg ' &&
     pdfinfo -meta '$docs/a/page.pdf' | grep -q '>picture-dpi=auto quality=50 text=auto black-below=96 black-text=no<'"
  touch "$docs/a/page.tif"
  SPLITLAYERS_PDF=$pdf_program "$script" --pdf --black-below 96 --mask g4 --picture jpeg "$docs" 2 >"$work/out" 2>/dev/null
  check "--pdf: a page newer than its document is made again" \
    grep -qx "4 pages: 1 split, 1 up to date, 1 left alone, 1 failed" "$work/out"
  SPLITLAYERS_PDF=$pdf_program "$script" --pdf --quality 5 "$docs" 2 >"$work/out" 2>/dev/null
  check "--pdf: --quality reaches the writer" [ "$(stat -c %s "$docs/a/page.pdf")" -lt "$sharp" ]
  SPLITLAYERS_PDF=$pdf_program "$script" --pdf --quality 5 --force "$docs" 2 >"$work/out" 2>/dev/null
  check "--pdf: --force makes them again all the same" \
    grep -qx "4 pages: 2 split, 0 up to date, 1 left alone, 1 failed" "$work/out"
  for wrong in "--pdf --quality 0" "--pdf --black-below 256" "--quality 5" "--pdf --text some" \
    "--pdf --text zero --black-below 96" "--black-text" "--pdf --mask jpeg" "--mask g4" \
    "--pdf --picture jp2" "--picture jpeg"; do
    # shellcheck disable=SC2086
    SPLITLAYERS_PDF=$pdf_program "$script" $wrong "$docs" >/dev/null 2>"$work/err"
    check "usage error: $wrong" [ $? -eq 2 ]
  done
fi

[ "$failures" -eq 0 ]
