#!/bin/sh
# The benchmark's A4 pages, split both ways:  same_layers_bench.sh MAKE_PAGE SAME_LAYERS
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for dpi in 300 600; do
  for kind in grey rgb; do
    "$1" "$work/$dpi-$kind.tif" "$dpi" "$kind" >/dev/null
  done
done
"$2" "$work"
