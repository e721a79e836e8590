#!/bin/sh
# Runs a test that exits 77 when it cannot run here, and keeps the last line
# it printed, its reason, where ctest shows it after the run.
#   skip_note.sh NAME COMMAND...
name=$1
shift
out=$("$@" 2>&1)
status=$?
[ -n "$out" ] && printf '%s\n' "$out"
if [ "$status" -eq 77 ] && [ -n "${BRELLUM_SKIP_LOG:-}" ]; then
  printf '%s: %s\n' "$name" "$(printf '%s\n' "$out" | tail -n 1)" >>"$BRELLUM_SKIP_LOG"
fi
exit "$status"
