#!/bin/sh
# The test list as ctest shows it, and the way a skipped test's reason
# reaches ctest's normal output.
#   ctest_check.sh CTEST BUILD_DIR SKIP_PROBE SOURCE_DIR
ctest=$1 build=$2 probe=$3 source=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT COMMAND...
  what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

# A test a build leaves out is listed with " (Disabled)" after its name.
"$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/ (Disabled)$//' >"$work/names"
check "ctest lists the tests" [ "$(wc -l <"$work/names")" -gt 50 ]
check "no name carries a parameter's bytes" sh -c "! grep -E 'GetParam|byte object|0x[0-9a-f]' '$work/names'"
check "no name is longer than 100 characters" sh -c "! grep -E '.{101}' '$work/names'"
check "no name has a blank" sh -c "! grep ' ' '$work/names'"
check "names are unique" [ -z "$(sort "$work/names" | uniq -d)" ]

log=$work/reasons
BRELLUM_SKIP_LOG=$log "$probe" >/dev/null
check "a skipped case's reason is kept" grep -qx 'Probe.Skips: the probe always skips' "$log"
rm -f "$log"
BRELLUM_SKIP_LOG=$log sh "$source/skip_note.sh" some.test sh -c 'echo working; echo no corpus here; exit 77' >/dev/null
check "a skipped script's last line is kept as its reason" grep -qx 'some.test: no corpus here' "$log"
BRELLUM_SKIP_LOG=$log sh "$source/skip_note.sh" other.test sh -c 'echo fine' >/dev/null
check "... and nothing for a test that ran" [ "$(wc -l <"$log")" -eq 1 ]
check "ctest prints the reasons after the run" grep -q "skip_reasons.sh $build/Testing/skip-reasons.txt" \
  "$build/CTestCustom.cmake"
check "... as a list" sh -c "sh '$source/skip_reasons.sh' '$log' | grep -qx '  some.test: no corpus here'"
[ "$failures" -eq 0 ]
