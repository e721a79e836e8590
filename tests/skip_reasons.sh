#!/bin/sh
# After a ctest run: why each skipped test was skipped.
[ -s "$1" ] || exit 0
echo "Skipped, and why:"
sort "$1" | sed 's/^/  /'
