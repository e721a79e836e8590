#!/bin/sh
# One version everywhere a user reads one: the header, the man pages and the
# Debian package, against the build's (embed.header_version checks the
# header's macros against each other).
#   versions.sh VERSION HEADER CHANGELOG MANPAGE...
set -u
version=$1 header=$2 changelog=$3
shift 3
failures=0
agree() {  # agree WHAT FOUND
  if [ "$2" = "$version" ]; then echo "ok   $1: $2"
  else echo "FAIL $1: '$2', the build says $version"; failures=$((failures + 1)); fi
}
agree "brellum.h" "$(sed -n 's/^#define BRELLUM_VERSION_STRING "\(.*\)"$/\1/p' "$header")"
# The package's version without epoch or Debian revision.
agree "debian/changelog" "$(sed -n '1s/^[^ ]* (\([0-9]*:\)\{0,1\}\([^)-]*\).*/\2/p' "$changelog")"
for page in "$@"; do
  agree "$(basename "$page")" "$(sed -n 's/^\.TH .* "brellum \([^"]*\)".*/\1/p' "$page")"
done
[ "$failures" -eq 0 ]
