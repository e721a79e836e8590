#!/bin/sh
# The shared library exports `layer` and nothing else, and carries its SONAME.
set -eu
lib=$1
exports=$(nm -D --defined-only "$lib" | awk '{print $3}')
if [ "$exports" != "layer" ]; then
  echo "exported symbols differ from 'layer':"; echo "$exports"; exit 1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
if [ "$soname" != "libbrellum.so.1" ]; then echo "SONAME is '$soname'"; exit 1; fi
echo "exports: $exports; SONAME: $soname"
